import { describe, expect, it } from 'vitest';
import { defaultSelection, selectedCategories, sums, type CleanCategory } from './clean';

const cat = (id: string, files: number, bytes: number): CleanCategory =>
  ({ id, label: id, description: '', files, bytes, skipped_recent: 0, locations: [], examples: [] });

describe('Limpieza selection', () => {
  const cats = [cat('user_temp', 3, 3000), cat('recycle_bin', 2, 500), cat('thumbnails', 0, 0), cat('win_temp', 1, 4000)];

  it('ticks what has files except the Recycle Bin', () => {
    expect(defaultSelection(cats)).toEqual({ user_temp: true, recycle_bin: false, thumbnails: false, win_temp: true });
  });
  it.each([
    ['default', defaultSelection(cats), ['user_temp', 'win_temp'], 4, 7000],
    ['bin added', { ...defaultSelection(cats), recycle_bin: true }, ['user_temp', 'recycle_bin', 'win_temp'], 6, 7500],
    ['an empty category ticked is never sent', { thumbnails: true, win_temp: true }, ['win_temp'], 1, 4000],
    ['nothing', {}, [], 0, 0],
  ])('%s', (_n, sel, ids, files, bytes) => {
    const chosen = selectedCategories(cats, sel);
    expect(chosen.map((c) => c.id)).toEqual(ids);
    expect(sums(chosen)).toEqual({ files, bytes });
  });
});

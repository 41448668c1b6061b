import { describe, expect, it } from 'vitest';
import { changedSettings, intervalOptions, logKindLabel, nextRunLine, sendsInterval } from './manage';

const settings = { remote_enabled: false, auto_clean: true, auto_days: 10 };

describe('management card', () => {
  it('offers the five intervals', () => {
    expect(intervalOptions.map((o) => [o.value, o.label])).toEqual([
      ['1', 'día'], ['3', '3 días'], ['7', '7 días'], ['14', '14 días'], ['30', '30 días'],
    ]);
  });

  it.each([
    ['remote switch', 10, { remote_enabled: true }, { remote_enabled: true, auto_clean: true, auto_days: 10 }],
    ['automatic switch with new days', 3, { auto_clean: false }, { remote_enabled: false, auto_clean: false, auto_days: 3 }],
    ['interval only', 14, {}, { remote_enabled: false, auto_clean: true, auto_days: 14 }],
  ])('a change of the %s lays it over the loaded settings', (_, days, over, sent) => {
    expect(changedSettings(settings, days, over)).toEqual(sent);
  });

  it('sends a new interval at once only while automatic maintenance is on', () => {
    expect(sendsInterval(settings)).toBe(true);
    expect(sendsInterval({ ...settings, auto_clean: false })).toBe(false);
    expect(sendsInterval(null)).toBe(false);
  });

  it.each([
    [true, 1_772_700_300, true],
    [true, null, false],
    [false, 1_772_700_300, false],
  ])('next run line with auto %s and next %s', (auto, next, shown) => {
    const line = nextRunLine({ settings: { ...settings, auto_clean: auto }, next_auto: next, log: [] });
    expect(line !== null).toBe(shown);
    if (line) expect(line).toMatch(/^Próxima ejecución: \d{1,2}\/\d{1,2}\/\d{2}, \d{1,2}:\d{2}$/);
  });

  it.each([
    ['diagnostics', 'Diagnóstico pedido por el técnico'],
    ['pack_update', 'Actualización de firmas pedida por el técnico'],
    ['maintenance', 'Mantenimiento pedido por el técnico'],
    ['auto_clean', 'Mantenimiento automático'],
    ['<b>raro</b>', '<b>raro</b>'],
  ])('log kind %s', (kind, label) => expect(logKindLabel(kind)).toBe(label));
});

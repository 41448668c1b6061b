// What the Limpieza page derives from a scan and the user's ticks.

export interface CleanCategory {
  id: string;
  label: string;
  description: string;
  files: number;
  bytes: number;
  skipped_recent: number;
  locations: string[];
  examples: string[];
}

export interface CleanOutcome {
  id: string;
  label: string;
  files_deleted: number;
  bytes_freed: number;
  skipped_recent: number;
  locked: number;
  failed: number;
}

export interface CleanRunResult {
  outcomes: CleanOutcome[];
  files_deleted: number;
  bytes_freed: number;
}

export const recycleBin = 'recycle_bin';

// Everything with files is ticked, except the Recycle Bin, which the user
// must choose on purpose.
export function defaultSelection(categories: CleanCategory[]): Record<string, boolean> {
  const sel: Record<string, boolean> = {};
  for (const c of categories) sel[c.id] = c.files > 0 && c.id !== recycleBin;
  return sel;
}

// A ticked category with nothing in it is never sent.
export function selectedCategories(categories: CleanCategory[], sel: Record<string, boolean>): CleanCategory[] {
  return categories.filter((c) => sel[c.id] === true && c.files > 0);
}

export function sums(categories: CleanCategory[]): { files: number; bytes: number } {
  let files = 0;
  let bytes = 0;
  for (const c of categories) {
    files += c.files;
    bytes += c.bytes;
  }
  return { files, bytes };
}

// What each launcher release fixed, added, improved or removed, newest first. It is compiled into the page,
// so the notes always match the installed launcher.
export type ChangeKind = 'fix' | 'add' | 'improve' | 'remove';

export interface Change {
  kind: ChangeKind;
  title: string;
  detail?: string;
}

export interface Release {
  /** null for the entry that gathers every earlier release. */
  version: string | null;
  changes: Change[];
}

/** The kinds in the order they are shown, with their labels and colours. */
export const changeKinds: { kind: ChangeKind; label: string; color: string }[] = [
  { kind: 'fix', label: 'Fixed', color: 'var(--success-fg)' },
  { kind: 'add', label: 'Added', color: 'var(--accent)' },
  { kind: 'improve', label: 'Improved', color: 'var(--warning-fg)' },
  { kind: 'remove', label: 'Removed', color: 'var(--danger-fg)' },
];

export const EARLIER = 'earlier';

export const releaseNotes: Release[] = [
  {
    version: '0.1.6',
    changes: [
      { kind: 'fix', title: 'No more Nebula assertion box at login', detail: 'A crash report the game cannot read is deleted before it starts' },
      { kind: 'fix', title: "Extra games no longer pick up another game's crash report" },
      { kind: 'add', title: 'Changes tab', detail: 'What every release fixed and improved' },
      { kind: 'improve', title: "Updates leave a running game's files alone", detail: 'Old content versions are cleaned up on a later sync' },
    ],
  },
  {
    version: null,
    changes: [
      { kind: 'add', title: 'Login with your own account and pick a world' },
      { kind: 'add', title: 'Fast downloads', detail: 'Every mirror at once, verified and resumable' },
      { kind: 'add', title: 'Nothing downloaded twice', detail: 'Files from another environment or the official launcher are reused' },
      { kind: 'add', title: 'Production, Stablebuild, Bigfeature, Dailybuild and Splitdings' },
      { kind: 'add', title: 'Saved accounts', detail: 'Passwords kept in the Windows Credential Manager' },
      { kind: 'add', title: 'Several games at once', detail: 'Each with its own cache, so dungeons load together' },
      { kind: 'add', title: 'Graphics page with presets and every game option' },
      { kind: 'add', title: 'In-game streaming of missing files from the fastest mirror' },
      { kind: 'add', title: 'Signed automatic updates', detail: 'Games keep running while the launcher updates' },
    ],
  },
];

/** The changes of a release by kind, in display order, leaving out kinds it has none of. */
export function groupChanges(changes: Change[]) {
  return changeKinds
    .map((k) => ({ ...k, changes: changes.filter((c) => c.kind === k.kind) }))
    .filter((g) => g.changes.length > 0);
}

import { useEffect, useState } from 'react';
import { keptRecordings, onKeptRecordingsChanged, setUploadAccount, type KeptRecording } from '../bridge/bridge';
import { uploadAccount } from '../services';
import { uploadKept } from './keptUpload';

export interface KeptRecordings {
  /** This account's kept recordings, oldest first. */
  recordings: KeptRecording[];
  /** Recordings whose upload this page is starting now. */
  starting: ReadonlySet<string>;
  /** Starts the upload of `recording` now; rejects with the native side's refusal. */
  uploadNow: (recording: KeptRecording) => Promise<void>;
  /** Asks the native side for the list again. */
  refresh: () => void;
}

interface Shown {
  list: (recordings: KeptRecording[]) => void;
  starting: (ids: ReadonlySet<string>) => void;
}

/**
 * Asks for the list and acts on the native side's offers. A recording offered as due gets its
 * session from here, one at a time, only while uploads are allowed (no recording is being
 * made), and never twice for one offer: an offer counts only in a list asked for after the
 * last attempt ended (the native side tells of every change), and answers that come out of
 * order are dropped.
 */
function createKeptRecordings(show: Shown) {
  let shown = false;
  let canUpload = false;
  let asked = 0;
  let latestShown = 0;
  let lastAttemptEndedAt = 0;
  let underWay = 0;
  const starting = new Set<string>();

  function refresh() {
    const number = ++asked;
    keptRecordings().then(
      (list) => {
        if (!shown || number < latestShown) {
          return;
        }
        latestShown = number;
        show.list(list);
        const due = list.find((recording) => recording.due);
        if (due && canUpload && underWay === 0 && number > lastAttemptEndedAt) {
          // A refusal leaves the recording with the native side, which offers it again.
          attempt(due).catch(() => undefined);
        }
      },
      // The list stays as it was; the next change asks again.
      () => undefined,
    );
  }

  async function attempt(recording: KeptRecording): Promise<void> {
    underWay += 1;
    starting.add(recording.id);
    show.starting(new Set(starting));
    try {
      await uploadKept(recording);
    } finally {
      // The next offer is taken from a list asked for after the native side has told of this
      // attempt (uploading, or failed and waiting): asking again at once could find the same
      // offer and try it again without pause.
      underWay -= 1;
      lastAttemptEndedAt = asked;
      starting.delete(recording.id);
      if (shown) {
        show.starting(new Set(starting));
      }
    }
  }

  return {
    refresh,
    attempt,
    /** The view is shown: the native side learns whose recordings to upload, then the list is asked for. */
    show() {
      shown = true;
      setUploadAccount(uploadAccount())
        .catch(() => undefined)
        .then(() => shown && refresh());
      const stopListening = onKeptRecordingsChanged(refresh);
      return () => {
        shown = false;
        stopListening();
      };
    },
    allowUploads(allowed: boolean) {
      canUpload = allowed;
      if (allowed) {
        // Offers made before a recording may be stale: only a list asked for now counts.
        lastAttemptEndedAt = asked;
        refresh();
      }
    },
  };
}

/** The recordings this machine keeps for the logged-in account, uploaded while `canUpload`. */
export function useKeptRecordings(canUpload: boolean): KeptRecordings {
  const [recordings, setRecordings] = useState<KeptRecording[]>([]);
  const [starting, setStarting] = useState<ReadonlySet<string>>(() => new Set());
  const [kept] = useState(() => createKeptRecordings({ list: setRecordings, starting: setStarting }));

  useEffect(() => kept.show(), [kept]);
  useEffect(() => kept.allowUploads(canUpload), [kept, canUpload]);

  return { recordings, starting, uploadNow: kept.attempt, refresh: kept.refresh };
}

import { useEffect } from 'react';
import { decideRecordingMode, getLastMode, tryGetBadgeStatus, type ModeDecision } from '../services';

export const BADGE_POLL_INTERVAL_MS = 30_000;

/**
 * Once `readiness` is 'polling', polls the badge at once and then every 30 seconds until the
 * view is left, and hands each decision on. Polls do not wait for each other; answers after
 * leaving are dropped.
 */
export function useBadgePoll(onDecision: (decision: ModeDecision) => void, readiness: 'waiting' | 'polling') {
  useEffect(() => {
    if (readiness === 'waiting') {
      return undefined;
    }
    let shown = true;
    async function poll() {
      try {
        const status = await tryGetBadgeStatus();
        if (shown) {
          onDecision(decideRecordingMode(status, getLastMode()));
        }
      } catch {
        // A poll never shows a failure; the next one tries again.
      }
    }
    void poll();
    const timer = setInterval(() => void poll(), BADGE_POLL_INTERVAL_MS);
    return () => {
      shown = false;
      clearInterval(timer);
    };
  }, [onDecision, readiness]);
}

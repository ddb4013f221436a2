import { useEffect, useState } from 'react';

const TICK_MS = 1_000;

function wholeSecondsSince(since: number): number {
  return Math.max(0, Math.floor((Date.now() - since) / 1000));
}

/**
 * Whole seconds since `since`, counted once a second while it is given; read at once when
 * it is given, so a recording taken over from an earlier page shows its time straight away.
 * The wall clock is read at each tick, so ticks that come late do not add up.
 */
export function useElapsedSeconds(since: number | null): number {
  const [elapsed, setElapsed] = useState({ since, seconds: 0 });
  useEffect(() => {
    if (since === null) {
      return undefined;
    }
    const tick = () => setElapsed({ since, seconds: wholeSecondsSince(since) });
    const first = setTimeout(tick, 0);
    const timer = setInterval(tick, TICK_MS);
    return () => {
      clearTimeout(first);
      clearInterval(timer);
    };
  }, [since]);
  return elapsed.since === since ? elapsed.seconds : 0;
}

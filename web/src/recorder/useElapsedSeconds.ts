import { useEffect, useState } from 'react';

const TICK_MS = 1_000;

function wholeSecondsSince(since: number): number {
  return Math.max(0, Math.floor((Date.now() - since) / 1000));
}

/**
 * Whole seconds since `since`, counted once a second while it is given; 0 until the first
 * tick. The wall clock is read at each tick, so ticks that come late do not add up.
 */
export function useElapsedSeconds(since: number | null): number {
  const [elapsed, setElapsed] = useState({ since, seconds: 0 });
  useEffect(() => {
    if (since === null) {
      return undefined;
    }
    const timer = setInterval(() => setElapsed({ since, seconds: wholeSecondsSince(since) }), TICK_MS);
    return () => clearInterval(timer);
  }, [since]);
  return elapsed.since === since ? elapsed.seconds : 0;
}

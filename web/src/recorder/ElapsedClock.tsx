import { formatElapsed } from './formatElapsed';
import { useElapsedSeconds } from './useElapsedSeconds';

/**
 * The elapsed time of the running recording. It ticks once a second for as long as a recording
 * lasts, so it keeps its state to itself: a tick changes this one text and renders nothing
 * else of the view, which the web process would otherwise pay for in memory all day.
 */
export function ElapsedClock({ since }: { since: number | null }) {
  return <span className="circle-time">{formatElapsed(useElapsedSeconds(since))}</span>;
}

import { useEffect, type RefObject } from 'react';

/**
 * The pulsing ring around the record button while recording: a box shadow without offset or
 * blur whose spread grows from 0 to 14 px while its red fades out, over 70 % of a 1.6 s cycle.
 *
 * A CSS animation of the shadow repaints it at the display's rate, and every repaint of the
 * transparent window costs both WebKit processes a fresh shared-memory frame. The script draws
 * the same keyframes on a 15-a-second beat instead, skipping the beats where the ring would
 * change too little to see and the part of the cycle where it is invisible. Each frame shows
 * the keyframes' exact state at its moment, so every frame a person sees is one the CSS
 * animation would have shown too.
 */

export const PULSE_CYCLE_MS = 1_600;
export const PULSE_FRAMES_PER_CYCLE = 24;

const SPREAD_PROPERTY = '--pulse-spread';
const ALPHA_PROPERTY = '--pulse-alpha';

export interface PulseState {
  /** Spread of the shadow in CSS pixels. */
  spread: number;
  /** Opacity of the ring's red, 0 to 1. */
  alpha: number;
}

interface PulseKeyframe extends PulseState {
  offset: number;
}

const KEYFRAMES: readonly PulseKeyframe[] = [
  { offset: 0, spread: 0, alpha: 0x73 / 0xff },
  { offset: 0.7, spread: 14, alpha: 0 },
  { offset: 1, spread: 0, alpha: 0 },
];

/** CSS `ease`, cubic-bezier(0.25, 0.1, 0.25, 1): the default timing between keyframes. */
export function ease(progress: number): number {
  if (progress <= 0) return 0;
  if (progress >= 1) return 1;
  const x1 = 0.25;
  const y1 = 0.1;
  const x2 = 0.25;
  const y2 = 1;
  const curve = (t: number, p1: number, p2: number) => 3 * p1 * t * (1 - t) ** 2 + 3 * p2 * t ** 2 * (1 - t) + t ** 3;
  // The curve's x grows with t, so bisection finds the t whose x is the progress.
  let low = 0;
  let high = 1;
  for (let step = 0; step < 40; step += 1) {
    const middle = (low + high) / 2;
    if (curve(middle, x1, x2) < progress) low = middle;
    else high = middle;
  }
  return curve((low + high) / 2, y1, y2);
}

/** The keyframes' state at `moment` of the cycle, 0 (start) to 1 (end). */
export function pulseStateAt(moment: number): PulseState {
  const next = KEYFRAMES.findIndex((frame) => frame.offset > moment);
  if (next <= 0) {
    return next === 0 ? KEYFRAMES[0] : KEYFRAMES[KEYFRAMES.length - 1];
  }
  const from = KEYFRAMES[next - 1];
  const to = KEYFRAMES[next];
  const progress = ease((moment - from.offset) / (to.offset - from.offset));
  return {
    spread: from.spread + (to.spread - from.spread) * progress,
    alpha: from.alpha + (to.alpha - from.alpha) * progress,
  };
}

/** Whether the ring shows at all: an alpha under half a level of the window's 8-bit colour does not. */
function visible(state: PulseState): boolean {
  return state.spread > 0 && Math.round(state.alpha * 0xff) > 0;
}

// Changes smaller than these both, from one frame to the next, are not worth a frame.
const SMALLEST_SPREAD_STEP = 0.5;
const SMALLEST_ALPHA_STEP = 4 / 0xff;

function worthDrawing(state: PulseState, last: PulseState): boolean {
  if (!visible(state) || !visible(last)) {
    return visible(state) !== visible(last);
  }
  return (
    Math.abs(state.spread - last.spread) >= SMALLEST_SPREAD_STEP ||
    Math.abs(state.alpha - last.alpha) >= SMALLEST_ALPHA_STEP
  );
}

/**
 * The frames of one cycle worth drawing: the ring's first sight, each later frame that moves
 * or fades it visibly since the last one drawn, and the first frame that no longer shows it,
 * which clears it. A cycle ends invisible, so the next one starts the same way.
 */
const PULSE_FRAMES: readonly { index: number; state: PulseState }[] = (() => {
  const frames: { index: number; state: PulseState }[] = [];
  let last: PulseState = KEYFRAMES[KEYFRAMES.length - 1];
  for (let index = 0; index < PULSE_FRAMES_PER_CYCLE; index += 1) {
    const state = pulseStateAt(index / PULSE_FRAMES_PER_CYCLE);
    if (worthDrawing(state, last)) {
      frames.push({ index, state });
      last = state;
    }
  }
  return frames;
})();

const FRAME_MS = PULSE_CYCLE_MS / PULSE_FRAMES_PER_CYCLE;

function show(element: HTMLElement, state: PulseState) {
  element.style.setProperty(SPREAD_PROPERTY, `${state.spread.toFixed(3)}px`);
  element.style.setProperty(ALPHA_PROPERTY, state.alpha.toFixed(4));
}

/** Draws the ring on `target` while `running`; the stylesheet turns the two properties into the shadow. */
export function usePulseRing(target: RefObject<HTMLElement | null>, running: boolean) {
  useEffect(() => {
    const element = target.current;
    if (!running || !element) {
      return undefined;
    }
    const startedAt = performance.now();
    let timer: ReturnType<typeof setTimeout> | undefined;

    const tick = () => {
      const frameNumber = Math.floor(((performance.now() - startedAt) * PULSE_FRAMES_PER_CYCLE) / PULSE_CYCLE_MS);
      const cycle = Math.floor(frameNumber / PULSE_FRAMES_PER_CYCLE);
      const index = frameNumber % PULSE_FRAMES_PER_CYCLE;
      // The frames are in order: the one before the first still to come is on screen now.
      const upcomingAt = PULSE_FRAMES.findIndex((frame) => frame.index > index);
      const upcoming = upcomingAt === -1 ? undefined : PULSE_FRAMES[upcomingAt];
      const current = PULSE_FRAMES[(upcomingAt === -1 ? PULSE_FRAMES.length : upcomingAt) - 1];
      if (current) {
        show(element, current.state);
      }
      const nextFrameNumber = upcoming
        ? cycle * PULSE_FRAMES_PER_CYCLE + upcoming.index
        : (cycle + 1) * PULSE_FRAMES_PER_CYCLE + PULSE_FRAMES[0].index;
      // Timers count whole milliseconds; rounding up keeps a tick from landing before its frame.
      timer = setTimeout(tick, Math.max(0, Math.ceil(startedAt + nextFrameNumber * FRAME_MS - performance.now())));
    };
    tick();

    return () => {
      clearTimeout(timer);
      element.style.removeProperty(SPREAD_PROPERTY);
      element.style.removeProperty(ALPHA_PROPERTY);
    };
  }, [target, running]);
}

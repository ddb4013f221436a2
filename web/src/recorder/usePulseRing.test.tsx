import { render } from '@testing-library/react';
import { useRef } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { ease, PULSE_CYCLE_MS, PULSE_FRAMES_PER_CYCLE, pulseStateAt, usePulseRing } from './usePulseRing';

function Ring({ running }: { running: boolean }) {
  const target = useRef<HTMLDivElement>(null);
  usePulseRing(target, running);
  return <div ref={target} data-testid="ring" />;
}

/** The ring's state as the element shows it, or null when the script set nothing. */
function shown(element: HTMLElement) {
  const spread = element.style.getPropertyValue('--pulse-spread');
  const alpha = element.style.getPropertyValue('--pulse-alpha');
  return spread === '' && alpha === '' ? null : { spread: parseFloat(spread), alpha: parseFloat(alpha) };
}

describe('the keyframes', () => {
  // The browser's own curve for `ease`, read off at a few points.
  test.each([
    [0, 0],
    [0.25, 0.40851059],
    [0.5, 0.80240339],
    [0.75, 0.96045898],
    [1, 1],
  ])('ease(%f) is %f', (progress, expected) => {
    expect(ease(progress)).toBeCloseTo(expected, 6);
  });

  test.each([
    // moment, spread, alpha: 0x73 / 0xff at the start, gone at 70 % and after.
    [0, 0, 0x73 / 0xff],
    [0.35, 14 * 0.80240339, (0x73 / 0xff) * (1 - 0.80240339)],
    [0.7, 14, 0],
    [0.85, 14 - 14 * 0.80240339, 0],
    [0.999, 0, 0],
  ])('at %f of the cycle the spread is %f px and the alpha %f', (moment, spread, alpha) => {
    const state = pulseStateAt(moment);
    expect(state.spread).toBeCloseTo(spread, 1);
    expect(state.alpha).toBeCloseTo(alpha, 4);
  });
});

describe('usePulseRing', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  /** Every change of the ring over `cycles` cycles: the time and the state shown. */
  function recordFrames(element: HTMLElement, cycles: number) {
    const frames: { at: number; spread: number; alpha: number }[] = [];
    let last = '';
    for (let at = 0; at <= cycles * PULSE_CYCLE_MS; at += 1) {
      const state = shown(element);
      const key = JSON.stringify(state);
      if (state && key !== last) {
        frames.push({ at, ...state });
      }
      last = key;
      vi.advanceTimersByTime(1);
    }
    return frames;
  }

  test('shows the keyframes at the moment of each frame, on a beat of 15 to 20 a second', () => {
    const { getByTestId } = render(<Ring running />);
    const frames = recordFrames(getByTestId('ring'), 2);
    const frameMs = PULSE_CYCLE_MS / PULSE_FRAMES_PER_CYCLE;
    expect(frameMs).toBeGreaterThanOrEqual(50);
    expect(frameMs).toBeLessThanOrEqual(1000 / 15);

    for (const frame of frames) {
      // Each frame shows up on time, to the timer's whole millisecond, with its moment's state.
      const index = Math.round(frame.at / frameMs);
      expect(frame.at - index * frameMs).toBeGreaterThanOrEqual(0);
      expect(frame.at - index * frameMs).toBeLessThan(2);
      const expected = pulseStateAt(((index * frameMs) % PULSE_CYCLE_MS) / PULSE_CYCLE_MS);
      expect(frame.spread).toBeCloseTo(expected.spread, 2);
      expect(frame.alpha).toBeCloseTo(expected.alpha, 3);
    }
    // The ring is drawn while it can be seen, in the first 70 % of each cycle, each frame a
    // visible step from the one before, then one frame whose red rounds to nothing in 8 bits
    // clears it.
    const firstCycle = frames.filter((frame) => frame.at < PULSE_CYCLE_MS);
    expect(firstCycle.length).toBeGreaterThan(10);
    firstCycle.slice(1, -1).forEach((frame, index) => {
      const before = firstCycle[index];
      const step = Math.max((frame.spread - before.spread) / 0.5, ((before.alpha - frame.alpha) * 0xff) / 4);
      expect(step).toBeGreaterThanOrEqual(0.99);
    });
    expect(Math.round(firstCycle.at(-1)!.alpha * 0xff)).toBe(0);
    expect(Math.round(firstCycle.at(-2)!.alpha * 0xff)).toBeGreaterThan(0);
    expect(firstCycle.at(-1)!.at).toBeLessThan(0.75 * PULSE_CYCLE_MS);
    expect(frames.filter((frame) => frame.at >= PULSE_CYCLE_MS).length).toBe(firstCycle.length);
  });

  test('sets no timer while the ring is invisible', () => {
    render(<Ring running />);
    vi.advanceTimersByTime(0.75 * PULSE_CYCLE_MS);
    // One timer, waiting for the next cycle to begin.
    expect(vi.getTimerCount()).toBe(1);
    const before = performance.now();
    vi.advanceTimersToNextTimer();
    expect(performance.now() - before).toBeGreaterThan(0.2 * PULSE_CYCLE_MS);
  });

  test('a late timer shows the frame of the moment it runs and keeps to the schedule', () => {
    const { getByTestId } = render(<Ring running />);
    const element = getByTestId('ring');
    const frameMs = PULSE_CYCLE_MS / PULSE_FRAMES_PER_CYCLE;
    // A busy page: from now on every timer runs 2.3 frames after its time.
    const late = 2.3 * frameMs;
    const fakeNow = performance.now.bind(performance);
    vi.spyOn(performance, 'now').mockImplementation(() => fakeNow() + late);

    vi.advanceTimersByTime(frameMs + 1);
    expect(shown(element)!.spread).toBeCloseTo(pulseStateAt((3 * frameMs) / PULSE_CYCLE_MS).spread, 3);
    vi.advanceTimersByTime(frameMs);
    expect(shown(element)!.spread).toBeCloseTo(pulseStateAt((4 * frameMs) / PULSE_CYCLE_MS).spread, 3);
  });

  test('stops and clears the ring when it stops running', () => {
    const { getByTestId, rerender } = render(<Ring running />);
    vi.advanceTimersByTime(300);
    expect(shown(getByTestId('ring'))).not.toBeNull();

    rerender(<Ring running={false} />);
    expect(shown(getByTestId('ring'))).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });

  test('draws nothing until it runs', () => {
    const { getByTestId } = render(<Ring running={false} />);
    vi.advanceTimersByTime(PULSE_CYCLE_MS);
    expect(shown(getByTestId('ring'))).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });
});

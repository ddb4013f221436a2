import { useRef, type MouseEvent } from 'react';
import { startDragging } from '../bridge/bridge';

const DRAG_THRESHOLD_PX = 4;

interface PressOrigin {
  x: number;
  y: number;
  moved: boolean;
}

function dragWindow() {
  // A window that cannot be moved is still usable.
  startDragging().catch(() => undefined);
}

/**
 * Moving the frameless window: a primary press on the background (anything but a button)
 * drags at once; a press on the record button drags once the pointer has gone more than
 * 4 pixels, and then the release is not a click. A click without a press (from the
 * keyboard) is a click.
 */
export function useWindowDrag(onClick: () => void) {
  const pressOrigin = useRef<PressOrigin | null>(null);

  const backgroundHandlers = {
    onMouseDown(event: MouseEvent<HTMLElement>) {
      if (event.button !== 0 || (event.target as Element).closest('button')) {
        return;
      }
      event.preventDefault();
      dragWindow();
    },
  };

  const buttonHandlers = {
    onMouseDown(event: MouseEvent<HTMLButtonElement>) {
      if (event.button === 0) {
        pressOrigin.current = { x: event.clientX, y: event.clientY, moved: false };
      }
    },
    onMouseMove(event: MouseEvent<HTMLButtonElement>) {
      const origin = pressOrigin.current;
      if (!origin || origin.moved) {
        return;
      }
      if (
        Math.abs(event.clientX - origin.x) > DRAG_THRESHOLD_PX ||
        Math.abs(event.clientY - origin.y) > DRAG_THRESHOLD_PX
      ) {
        origin.moved = true;
        dragWindow();
      }
    },
    onClick() {
      const origin = pressOrigin.current;
      pressOrigin.current = null;
      if (!origin?.moved) {
        onClick();
      }
    },
  };

  return { backgroundHandlers, buttonHandlers };
}

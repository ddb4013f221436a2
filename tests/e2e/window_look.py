"""What a window shows, checked over time. A transparent window can show its page in one frame
and lose it in the next (an engine that redraws only what changed left nothing but the caret),
so a look is sampled several times over seconds, and every sample must show what the view is
made of: each part's surface and the text or glyph on it.

Under Xvfb without a compositor a transparent pixel is captured as black."""

import dataclasses
import os
import time

import numpy
from PIL import Image

SAMPLES = 6
SAMPLE_INTERVAL = 0.7  # six samples span 3.5 s

# A pixel counts as lit when any channel is brighter than this; transparent ones are 0.
LIT_LEVEL = 24
# A part shows when most of its box is lit: a round button fills π/4 of its box.
LEAST_LIT_SHARE = 0.5
# Text or a glyph on a part: pixels plainly apart from the part's own surface colour.
INK_DISTANCE = 96
LEAST_INK_PIXELS = 20
# A whole page, for windows whose parts cannot be named (no accessibility bus). The recorder
# view draws about a third of its window; an empty one draws nothing, or only a caret.
LEAST_PAGE_COLOURS = 16
LEAST_PAGE_LIT_SHARE = 0.2


@dataclasses.dataclass(frozen=True)
class Part:
    """One thing a view is made of, found in the accessibility tree as a person would."""
    label: str
    role: str
    name: str | None = None
    contains: str | None = None



STATUS_PILL = Part("status pill", "section", name="")
LOGOUT_PILL = Part("logout pill", "push button", name="⏻ 退出登录")


def recorder_parts(button_name=None, button_contains=None):
    """The recorder view: its round button, named as its phase shows it, and its two pills."""
    return (Part("record button", "push button", name=button_name, contains=button_contains),
            STATUS_PILL, LOGOUT_PILL)

def pixels(path):
    return numpy.asarray(Image.open(path).convert("RGB")).astype(int)


def lit_mask(image):
    return image.max(axis=2) > LIT_LEVEL


def region_fault(image, box):
    """Why the part in `box` (x, y, width, height in the image) does not show, or None."""
    x, y, width, height = box
    region = image[max(0, y):y + height, max(0, x):x + width]
    if region.size == 0:
        return f"its box {box} lies outside the window"
    lit = lit_mask(region)
    share = float(lit.mean())
    if share < LEAST_LIT_SHARE:
        return f"only {share:.0%} of its box is drawn"
    colours, counts = numpy.unique(region[lit].reshape(-1, 3), axis=0, return_counts=True)
    surface = colours[int(numpy.argmax(counts))]
    ink = int((numpy.abs(region - surface).sum(axis=2) > INK_DISTANCE).sum())
    if ink < LEAST_INK_PIXELS:
        return f"its surface shows without its text ({ink} pixels of ink)"
    return None


def page_fault(path):
    """Why a screenshot does not show a page at all, or None."""
    image = pixels(path)
    share = float(lit_mask(image).mean())
    colours = len(numpy.unique(image.reshape(-1, 3), axis=0))
    if colours <= LEAST_PAGE_COLOURS or share < LEAST_PAGE_LIT_SHARE:
        return f"{colours} colours, {share:.0%} of the window drawn"
    return None


def sample(take, check, what, samples=SAMPLES, interval=SAMPLE_INTERVAL):
    """Takes `samples` screenshots `interval` apart with `take(index)` and asks `check(path)`
    of each; every one must pass. Raises AssertionError naming the first sample that failed."""
    started = time.monotonic()
    for index in range(samples):
        path = take(index)
        fault = check(path)
        if fault:
            raise AssertionError(f"{what}: sample {index + 1} of {samples} "
                                 f"({time.monotonic() - started:.1f} s in, {path}): {fault}")
        if index + 1 < samples:
            time.sleep(max(0.0, started + (index + 1) * interval - time.monotonic()))


def watch_page(app, window, name):
    """The window shows a page in every sample (no accessibility bus needed)."""
    directory = os.path.join(app.session.root, "look")
    os.makedirs(directory, exist_ok=True)

    def take(index):
        return app.screenshot(os.path.join(directory, f"{name}-{index}.png"), window)
    sample(take, page_fault, f"the page of {name}")


def watch_parts(road, parts, name, also=None):
    """Every sample of the road's window shows each of `parts`; `also(path)` may name a
    further fault of a sample. The screenshots are kept in the road's artifacts."""
    origin = road.app.geometry(road.window)
    boxes = []
    for part in parts:
        accessible = road.person.find(part.role, name=part.name, contains=part.contains)
        x, y, width, height = road.person.extents(accessible)
        boxes.append((part, (x - origin["x"], y - origin["y"], width, height)))

    def check(path):
        image = pixels(path)
        for part, box in boxes:
            fault = region_fault(image, box)
            if fault:
                return f"the {part.label} is not shown: {fault}"
        return also(path) if also else None

    sample(lambda index: road.screenshot(f"{name}-{index}.png"), check, name)

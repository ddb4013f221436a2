#!/usr/bin/env python3
"""Does the record button's pulsing ring look the same as the CSS keyframes it was designed
with? The real app records on a private desktop while this script films its button; the same
engine (WebKitGTK set up as the app sets it, a transparent window) renders the keyframes
beside it, paused at each moment of the cycle. Each frame the app shows is matched to the moment it
stands for, and at 0 %, 25 %, 50 %, 70 % and 85 % of the cycle the app's ring must equal the
keyframes' within a few levels per pixel, with its outer edge within 1 px.

Screenshots of both at each of those moments land in BUILD_DIR/bench-artifacts/pulse-ring/.

Usage: check_pulse_ring_look.py BUILD_DIR [--cycles N]
"""

import argparse
import glob
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy

import desktop_harness  # noqa: F401 (the harness's modules, imported where they are used)

CYCLE_S = 1.6
MOMENTS = (0.0, 0.25, 0.5, 0.7, 0.85)
# The keyframes are rendered every 10 ms of the cycle: finer than any frame rate a ring needs.
GRID = 160
# The app's choices for the engine, made in its environment before the engine starts.
ENGINE_CHOICES = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1", "LP_NUM_THREADS": "0"}
MOST_LEVELS = 4
MOST_EDGE_PX = 1.0
# A frame stands for a moment when it is on screen within a fifteenth of a second of it.
FRAME_SLACK_S = 1 / 15
BUTTON_RADIUS = 52
RING_WIDTH = 14
# The status pill below the button covers the lowest part of the ring; both sides are compared
# above it.
BELOW_CENTRE_PX = 55
# A ring fainter than this, averaged around the circle, cannot be seen.
FAINTEST_RING_LEVELS = 4
# The square grabbed around the button: the ring and a margin.
AREA_SIZE = 2 * (BUTTON_RADIUS + RING_WIDTH + 8)

# The ring as designed: a box shadow without offset or blur, paused at a chosen moment.
KEYFRAMES_CSS = """
@keyframes keyframe-pulse {
  0% { box-shadow: 0 0 0 0 #e5484d73; }
  70% { box-shadow: 0 0 0 14px #e5484d00; }
  100% { box-shadow: 0 0 0 0 #e5484d00; }
}
.circle-btn.recording {
  animation: keyframe-pulse 1.6s infinite;
  animation-play-state: paused;
  animation-delay: var(--moment-delay, 0s);
}
/* Only the designed shadow: whatever the page's stylesheet draws the ring with stays out. */
.circle-btn.recording::before {
  content: none;
}
"""

# The recorder view's markup while recording, for the page's own stylesheet.
RECORDING_VIEW = """
<div id="root"><div class="circle-window">
  <button type="button" class="circle-btn recording"><span class="circle-stop"></span>
    <span class="circle-time">00:07</span></button>
  <div class="circle-footer">测试医生 · 内科</div>
  <button type="button" class="logout-btn">⏻ 退出登录</button>
</div></div>
"""


# The camera: a GTK process on the test's desktop that shows the keyframes and grabs screen
# areas. It answers one JSON line per request on stdin.

def camera_main(stylesheet, x, y, width, height):
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import Gdk, Gtk, WebKit2

    # The engine's processes read these when they start, as the app sets them for its own.
    for variable, value in ENGINE_CHOICES.items():
        os.environ.setdefault(variable, value)
    Gtk.init([])
    window = Gtk.Window(title="keyframes")
    window.set_decorated(False)
    window.set_default_size(width, height)
    window.set_visual(window.get_screen().get_rgba_visual())
    window.set_app_paintable(True)
    window.move(x, y)
    with open(stylesheet, encoding="utf-8") as file:
        css = file.read()
    shown = {"view": None, "loaded": False}

    def show(moment):
        """A fresh web view for each moment, set up as the app's is, so that nothing of
        one moment is left in the next."""
        if shown["view"]:
            window.remove(shown["view"])
        view = WebKit2.WebView()
        settings = view.get_settings()
        settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.ALWAYS)
        view.set_background_color(Gdk.RGBA(0, 0, 0, 0))
        shown.update(view=view, loaded=False)
        view.connect("load-changed", lambda _view, event: shown.update(
            loaded=shown["loaded"] or event == WebKit2.LoadEvent.FINISHED))
        view.load_html(
            f"<!doctype html><html><head><meta charset='utf-8'><style>{css}{KEYFRAMES_CSS}"
            f"</style></head><body style='--moment-delay: {-moment * CYCLE_S:.4f}s'>"
            f"{RECORDING_VIEW}</body></html>", "file:///")
        window.add(view)
        window.show_all()
        while not shown["loaded"]:
            pump(0.02)

    root = Gdk.get_default_root_window()

    def pump(seconds=0.0):
        deadline = time.monotonic() + seconds
        while True:
            while Gtk.events_pending():
                Gtk.main_iteration_do(False)
            if time.monotonic() >= deadline:
                return
            time.sleep(0.002)

    def grab(area):
        pixbuf = Gdk.pixbuf_get_from_window(root, *area)
        pixels = numpy.frombuffer(pixbuf.get_pixels(), dtype=numpy.uint8)
        rows = pixels[: pixbuf.get_rowstride() * area[3]].reshape(area[3], pixbuf.get_rowstride())
        return rows[:, : area[2] * pixbuf.get_n_channels()].reshape(
            area[3], area[2], pixbuf.get_n_channels())[:, :, :3].copy()

    def settled(area):
        """Grabs until three grabs in a row agree and show the page: the page has painted
        what it was given. A window that has not painted yet is as steady as one that has."""
        previous, same = None, 0
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pump(0.04)
            image = grab(area)
            painted = (image != image[0, 0]).any()
            same = same + 1 if painted and previous is not None and numpy.array_equal(image, previous) else 0
            if same >= 2:
                return image
            previous = image
        raise TimeoutError("the keyframes window did not settle")

    out_dir = tempfile.mkdtemp(prefix="pulse-ring-camera-")
    show(0)
    pump(0.3)
    origin = window.get_window().get_origin()
    print(json.dumps({"x": origin.x, "y": origin.y}), flush=True)

    for line in sys.stdin:
        request = json.loads(line)
        area = tuple(request["area"])
        path = os.path.join(out_dir, f"{len(os.listdir(out_dir))}.npz")
        if request["do"] == "moment":
            show(request["moment"])
            numpy.savez(path, frames=settled(area)[None], times=numpy.zeros(1))
        elif request["do"] == "film":
            # Keeps a grab only when it differs from the one before: the frames and when each
            # was first seen.
            frames, times, previous = [], [], None
            deadline = time.monotonic() + request["seconds"]
            while not frames or time.monotonic() < deadline:
                seen = time.monotonic()
                image = grab(area)
                if previous is None or not numpy.array_equal(image, previous):
                    frames.append(image)
                    times.append(seen)
                    previous = image
            numpy.savez(path, frames=numpy.stack(frames), times=numpy.array(times))
        print(json.dumps({"path": path}), flush=True)
    shutil.rmtree(out_dir, ignore_errors=True)


class Camera:
    def __init__(self, env, stylesheet, x, y, width, height):
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "-", "--camera", stylesheet, str(x), str(y),
             str(width), str(height)], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)
        origin = json.loads(self._line())
        self.x, self.y = origin["x"], origin["y"]

    def _line(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the camera process ended")
        return line

    def _ask(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        with numpy.load(json.loads(self._line())["path"]) as data:
            return data["frames"], data["times"]

    def keyframes_at(self, moment, area):
        return self._ask(do="moment", moment=moment, area=area)[0][0]

    def film(self, area, seconds):
        return self._ask(do="film", area=area, seconds=seconds)

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


# Measuring the ring in a grab of the button and its surroundings.

def button_centre(image):
    """The centre of the red button: the box around its saturated red pixels."""
    red = image.astype(int)
    mask = (red[:, :, 0] > 200) & (red[:, :, 1] < 140) & (red[:, :, 2] < 140)
    rows, columns = numpy.nonzero(mask)
    if len(rows) < 1000:
        raise AssertionError("no red record button in view")
    return (rows.min() + rows.max()) / 2, (columns.min() + columns.max()) / 2


def ring_area(centre, size):
    """Grab area around a button centre (x, y, width, height) on the screen."""
    half = size // 2
    return (int(round(centre[1])) - half, int(round(centre[0])) - half, size, size)


def radii(size):
    """Rows and each pixel's distance from the centre of a square grab."""
    rows, columns = numpy.mgrid[0:size, 0:size]
    centre = (size - 1) / 2
    return rows - centre, numpy.hypot(rows - centre, columns - centre)


def ring_mask(size):
    """Pixels of the ring's band outside the button, above the status pill. The button's own
    anti-aliased edge is left out: the app repaints it in pieces as the ring and the elapsed
    time change, and the rasteriser gives a few of its pixels a slightly different coverage
    than in a view painted whole, with or without a ring. `button_edge_mask` holds it."""
    below_centre, radius = radii(size)
    return ((radius >= BUTTON_RADIUS + 1) & (radius <= BUTTON_RADIUS + RING_WIDTH + 3)
            & (below_centre <= BELOW_CENTRE_PX)), radius


def button_edge_mask(size):
    below_centre, radius = radii(size)
    return ((radius >= BUTTON_RADIUS - 1) & (radius < BUTTON_RADIUS + 1)
            & (below_centre <= BELOW_CENTRE_PX))


def outer_edge(image, mask, radius):
    """Where the ring ends: the largest radius at which the ring's red, averaged around the
    circle, is still half its strongest; None when no ring can be seen."""
    red = image[:, :, 0].astype(float)
    bins = numpy.floor(radius[mask]).astype(int)
    sums = numpy.bincount(bins, weights=red[mask])
    counts = numpy.bincount(bins)
    profile = numpy.divide(sums, counts, out=numpy.zeros_like(sums), where=counts > 0)
    profile[: BUTTON_RADIUS + 1] = 0
    strongest = profile.max()
    if strongest < FAINTEST_RING_LEVELS:
        return None
    above = numpy.nonzero(profile >= strongest / 2)[0]
    last = above.max()
    # Interpolated between the last bin above half and the first below it.
    following = profile[last + 1] if last + 1 < len(profile) else 0.0
    return last + (profile[last] - strongest / 2) / max(profile[last] - following, 1e-9)


def difference(first, second, mask):
    return int(numpy.abs(first.astype(int) - second.astype(int))[mask].max())


def edges_agree(first, second):
    if first is None or second is None:
        return first is None and second is None
    return abs(first - second) <= MOST_EDGE_PX


def save_side_by_side(path, app_image, keyframes_image):
    from PIL import Image
    gap = numpy.full((app_image.shape[0], 4, 3), 255, dtype=numpy.uint8)
    both = numpy.concatenate([app_image, gap, keyframes_image], axis=1)
    Image.fromarray(both).resize((both.shape[1] * 3, both.shape[0] * 3), Image.NEAREST).save(path)


def circular_mean(offsets):
    angles = numpy.array(offsets) / CYCLE_S * 2 * math.pi
    mean = math.atan2(numpy.sin(angles).mean(), numpy.cos(angles).mean())
    return (mean / (2 * math.pi) % 1) * CYCLE_S


def stands_for(times, index, start, moment):
    """Whether frame `index`, on screen from its time to the next frame's, was there within
    one frame of `moment` in some cycle."""
    shown_from = times[index] - start - FRAME_SLACK_S
    shown_until = (times[index + 1] if index + 1 < len(times) else times[index]) - start + FRAME_SLACK_S
    cycle = math.ceil((shown_from - moment * CYCLE_S) / CYCLE_S)
    return (moment + cycle) * CYCLE_S <= shown_until


def film_app_and_keyframes(stylesheet, cycles):
    """Films the app's ring while it records and renders the keyframes at every moment of the
    grid and at the moments checked: the app's frames, when each was first seen, and the
    keyframes' image by moment."""
    from road import Road
    road = Road(badge="none")
    camera = None
    try:
        road.log_in()
        road.record_button()
        road.press_record_button()
        road.wait_for_recording()
        window = road.app.geometry(road.window)
        camera = Camera(road.session.env, stylesheet, window["x"] + window["width"] + 60,
                        window["y"], window["width"], window["height"])
        frames, _ = camera.film((window["x"], window["y"], window["width"], window["height"]), 0)
        row, column = button_centre(frames[0])
        app_area = ring_area((window["y"] + row, window["x"] + column), AREA_SIZE)
        keyframes_window = (camera.x, camera.y, window["width"], window["height"])
        row, column = button_centre(camera.keyframes_at(0.25, keyframes_window))
        keyframes_area = ring_area((camera.y + row, camera.x + column), AREA_SIZE)

        app_frames, app_times = camera.film(app_area, cycles * CYCLE_S)
        moments = moments_rendered()
        keyframes = {moment: camera.keyframes_at(moment, keyframes_area) for moment in moments}
        return app_frames, app_times, keyframes
    finally:
        if camera:
            camera.close()
        road.close()


def moments_rendered():
    return sorted({index / GRID for index in range(GRID)} | set(MOMENTS))


def compare(app_frames, app_times, keyframes, cycles, artifacts):
    """Prints the comparison and saves the screenshots; answers the number of failed checks."""
    from PIL import Image
    mask, radius = ring_mask(AREA_SIZE)
    edge_mask = button_edge_mask(AREA_SIZE)
    edge_levels = 0
    grid = moments_rendered()
    # Each frame the app showed, with the moment of the keyframes it matches best.
    matches = []
    for frame in app_frames:
        moment = min(grid, key=lambda m: difference(frame, keyframes[m], mask))
        matches.append((moment, difference(frame, keyframes[moment], mask)))
    worst = max(levels for _, levels in matches)
    visible = [index for index, frame in enumerate(app_frames)
               if outer_edge(frame, mask, radius) is not None]
    if len(visible) < 3 * cycles:
        print(f"the app showed a ring in only {len(visible)} of {len(app_frames)} frames")
        return 1
    # When the cycle began, on the film's clock, from the frames that show a ring.
    start = circular_mean([(app_times[i] - matches[i][0] * CYCLE_S) % CYCLE_S for i in visible])
    print(f"filmed {len(app_frames)} frames of the app's ring in {cycles} cycles "
          f"({len(app_frames) / (cycles * CYCLE_S):.1f} a second); each matches the keyframes "
          f"at some moment within {worst} levels")
    worst_index = max(range(len(matches)), key=lambda i: matches[i][1])
    worst_moment = matches[worst_index][0]
    gaps = numpy.abs(app_frames[worst_index].astype(int) - keyframes[worst_moment].astype(int)).max(axis=2)
    gaps[~mask] = 0
    row, column = numpy.unravel_index(numpy.argmax(gaps), gaps.shape)
    print(f"the frame that matches worst: at {worst_moment:.1%} of the cycle, largest difference "
          f"{radius[row, column]:.1f} px from the centre; levels by frame: "
          f"median {int(numpy.median([m[1] for m in matches]))}, "
          f"90th percentile {int(numpy.percentile([m[1] for m in matches], 90))}")
    save_side_by_side(os.path.join(artifacts, "ring-worst-side-by-side.png"),
                      app_frames[worst_index], keyframes[worst_moment])

    failures = 0 if worst <= MOST_LEVELS else 1
    print("moment    app frame shown  largest difference  outer edge app / keyframes")
    for moment in MOMENTS:
        candidates = [index for index in range(len(app_frames))
                      if stands_for(app_times, index, start, moment)]
        if not candidates:
            print(f"{moment:6.0%}  none filmed")
            failures += 1
            continue
        reference = keyframes[moment]
        best = min(candidates, key=lambda i: difference(app_frames[i], reference, mask))
        levels = difference(app_frames[best], reference, mask)
        edge_levels = max(edge_levels, difference(app_frames[best], reference, edge_mask))
        app_edge = outer_edge(app_frames[best], mask, radius)
        keyframes_edge = outer_edge(reference, mask, radius)
        ok = levels <= MOST_LEVELS and edges_agree(app_edge, keyframes_edge)
        failures += 0 if ok else 1
        shown = "no ring" if app_edge is None else f"{matches[best][0]:.1%} of the cycle"
        print(f"{moment:6.0%}  {shown:>17}  {levels:3d} levels           "
              f"{edge_text(app_edge)} / {edge_text(keyframes_edge)}{'' if ok else '  <- differs'}")
        name = f"ring-{round(moment * 100):02d}"
        Image.fromarray(app_frames[best]).save(os.path.join(artifacts, f"{name}-app.png"))
        Image.fromarray(reference).save(os.path.join(artifacts, f"{name}-keyframes.png"))
        save_side_by_side(os.path.join(artifacts, f"{name}-side-by-side.png"),
                          app_frames[best], reference)
    print(f"the button's own edge, not compared: up to {edge_levels} levels")
    print(f"screenshots in {artifacts}")
    return failures


def edge_text(edge):
    return "none" if edge is None else f"{edge:.2f} px"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--cycles", type=int, default=5, help="cycles of the app's ring to film")
    parser.add_argument("--camera", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.camera:
        stylesheet, *numbers = args.camera
        camera_main(stylesheet, *map(int, numbers))
        return 0

    build_dir = os.path.abspath(args.build_dir)
    os.environ["RECORDER_APP"] = os.path.join(build_dir, "src", "app", "tessam-recorder")
    stylesheets = glob.glob(os.path.join(build_dir, "page-dist", "assets", "*.css"))
    if len(stylesheets) != 1:
        raise SystemExit(f"expected the page's one stylesheet in {build_dir}/page-dist/assets")
    artifacts = os.path.join(build_dir, "bench-artifacts", "pulse-ring")
    os.makedirs(artifacts, exist_ok=True)

    app_frames, app_times, keyframes = film_app_and_keyframes(stylesheets[0], args.cycles)
    failures = compare(app_frames, app_times, keyframes, args.cycles, artifacts)
    print("the ring looks the same" if not failures else f"{failures} check(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""Finds and drives page elements through the accessibility tree, by role and accessible
name, as a person would see them. Import only with the test session's environment in place
(pyatspi connects to the session's accessibility bus on import)."""

import time

import pyatspi


def _walk(accessible, depth=0, limit=60):
    if accessible is None or depth > limit:
        return
    yield accessible
    try:
        count = accessible.childCount
    except Exception:
        return
    for index in range(count):
        try:
            child = accessible.getChildAtIndex(index)
        except Exception:
            continue
        yield from _walk(child, depth + 1, limit)


def applications(name):
    desktop = pyatspi.Registry.getDesktop(0)
    found = []
    for index in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(index)
            if app is not None and app.name == name:
                found.append(app)
        except Exception:
            continue
    return found


def find_all(app_name, role, name=None, contains=None):
    matches = []
    for app in applications(app_name):
        for accessible in _walk(app):
            try:
                if accessible.getRoleName() != role:
                    continue
                label = accessible.name or ""
            except Exception:
                continue
            if name is not None and label != name:
                continue
            if contains is not None and contains not in label:
                continue
            matches.append(accessible)
    return matches


def wait_for(app_name, role, name=None, contains=None, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = find_all(app_name, role, name=name, contains=contains)
        if found:
            return found[0]
        time.sleep(0.1)
    raise TimeoutError(f"no {role} named {name or contains!r} in {app_name}")


def press(accessible):
    action = accessible.queryAction()
    action.doAction(0)


def focus(accessible):
    accessible.queryComponent().grabFocus()


def extents(accessible):
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def texts(app_name):
    """Every text the page shows, for assertions on what the user sees."""
    seen = []
    for app in applications(app_name):
        for accessible in _walk(app):
            try:
                if accessible.name:
                    seen.append(accessible.name)
                text = accessible.queryText()
                content = text.getText(0, text.characterCount)
                if content:
                    seen.append(content)
            except Exception:
                continue
    return seen

#!/usr/bin/python3
# Drives the agent's windows through the accessibility tree, as a screen reader would: one JSON
# command per line on standard input, one JSON answer per line on standard output.
#   ["wait", name, role, seconds]          an object of that name (and role) is in the tree
#   ["press", name, role, description, within, seconds]
#                                          does its Press (or Toggle, or a menu button's ShowMenu)
#                                          action; `within` names the role of an ancestor (a dialog)
#                                          to look under
#   ["value", description, seconds]        the name (or the text) of the object so described
#   ["text", name, seconds]                the text of the object of that name
#   ["names"]                              every name showing, in tree order
#   ["extents", name, role, seconds]       where the object shows on the screen: [x, y, width, height]
#   ["walk", window, seconds]              what a screen reader user would stumble on in the window of
#                                          that name: a list of problems, empty when there is none
#   ["focus", name, role, seconds]         gives the object the keyboard focus; the object that has it
#                                          then (a list's current item), [name, role, [x, y, w, h]]
#   ["kind", name, role, seconds]          what a screen reader says the object is: its role as the
#                                          toolkit words it ("button menu") and its states
#                                          ("focusable", …)
#   ["moved", seconds]                     once the focus has left the object that had it at the last
#                                          "focus" or "moved" (or the bound is over): the object that
#                                          has it now and that one, each [name, role, [x, y, width,
#                                          height]] as they show now, and whether it moved
import json
import subprocess
import sys
import time

import pyatspi


def agent():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "Quorlin":
            return app
    return None


def walk(node, within=None, inside=False):
    if node is None:
        return
    try:
        role = node.getRoleName()
        inside = inside or (within is not None and role == within)
        if within is None or inside:
            yield node
        for i in range(node.childCount):
            yield from walk(node.getChildAtIndex(i), within, inside)
    except Exception:
        return


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def find(name=None, role=None, description=None, within=None, seconds=10.0):
    deadline = time.monotonic() + seconds
    while True:
        for node in walk(agent(), within):
            try:
                if name is not None and node.name != name:
                    continue
                if role is not None and node.getRoleName() != role:
                    continue
                if description is not None and node.description != description:
                    continue
                if showing(node):
                    return node
            except Exception:
                continue
        if time.monotonic() > deadline:
            return None
        time.sleep(0.1)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except Exception:
        return node.name


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "Toggle", "Click", "Activate", "ShowMenu"):
            action.doAction(i)
            return True
    return False


def press_found(name, role, description, within, seconds):
    # A busy desktop can hand out an object that is gone or not answering by the time its action
    # runs (the list re-laid out, the bus call timed out): look it up again until the bound.
    deadline = time.monotonic() + seconds
    failure = None
    while True:
        node = find(name, role, description, within, max(0.0, deadline - time.monotonic()))
        if node is None:
            return False, failure
        try:
            if press(node):
                return True, None
            failure = "no press action"
        except Exception as error:
            failure = str(error)
        if time.monotonic() > deadline:
            return False, failure
        time.sleep(0.1)


def seen():
    """What the tree holds when a wait failed, for the test's report."""
    app = agent()
    if app is None:
        desktop = pyatspi.Registry.getDesktop(0)
        names = [desktop.getChildAtIndex(i).name for i in range(desktop.childCount) if desktop.getChildAtIndex(i)]
        return "the agent is not in the accessibility registry, which holds " + json.dumps(names)
    shown, hidden = [], []
    for node in walk(app):
        try:
            if node.name:
                (shown if showing(node) else hidden).append(node.name + " (" + node.getRoleName() + ")")
        except Exception:
            continue
    return "showing " + json.dumps(shown) + "; not showing " + json.dumps(hidden[:40])


# The roles of what a user acts on: each needs a name that says what it is for.
CONTROLS = {"push button", "toggle button", "check box", "radio button", "combo box", "text", "entry",
            "password text", "spin button", "slider", "link", "list", "list box", "list item", "tree",
            "table", "page tab", "page tab list", "menu button", "push button menu"}
# What a window may be announced as.
WINDOWS = {"frame", "window", "dialog", "alert"}


def window_named(name, seconds):
    deadline = time.monotonic() + seconds
    while True:
        app = agent()
        for i in range(app.childCount if app is not None else 0):
            try:
                window = app.getChildAtIndex(i)
                if window is not None and window.name == name and showing(window):
                    return window
            except Exception:
                continue
        if time.monotonic() > deadline:
            return None
        time.sleep(0.1)


def box_of(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return [box.x, box.y, box.width, box.height]


def label_of(node, path):
    return path + " > " + node.getRoleName() + " " + json.dumps(node.name)


def checked(node):
    return fresh(node).getState().contains(pyatspi.STATE_CHECKED)


def click(node):
    """A click of the pointer in the middle of the object, as a user's comes: the toggle action of
    Qt's accessibility only flips the button, and what a click does is what is being asked."""
    x, y, width, height = box_of(node)
    subprocess.run(["/usr/bin/xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1"],
                   check=False)
    # Further apart than a double click.
    time.sleep(1.5)


def exclusive_check_boxes(boxes, where):
    """Clicks an unchecked one of sibling check boxes: when another one goes unchecked, they are
    one choice of several announced as independent switches. Whatever was clicked is put back."""
    before = [checked(box) for box in boxes]
    if not any(before) or all(before):
        return None
    pressed = boxes[before.index(False)]
    click(pressed)
    after = [checked(box) for box in boxes]
    dropped = [box for box, was, now in zip(boxes, before, after) if was and not now]
    if dropped:
        click(dropped[0])
    elif checked(pressed):
        click(pressed)
    if not dropped:
        return None
    return where + ": " + json.dumps([box.name for box in boxes]) + " are one choice of several announced as check boxes"


def audit(window):
    problems = []
    role = window.getRoleName()
    if role not in WINDOWS:
        problems.append("the window " + json.dumps(window.name) + " is announced as " + role)

    def visit(node, path):
        children = []
        for i in range(node.childCount):
            try:
                child = node.getChildAtIndex(i)
                if child is not None and showing(child):
                    children.append(child)
            except Exception:
                continue
        names = {}
        boxes = []
        for child in children:
            try:
                role, name = child.getRoleName(), child.name.strip()
                here = label_of(child, path)
                focusable = child.getState().contains(pyatspi.STATE_FOCUSABLE)
                if role in CONTROLS and not name:
                    problems.append("unnamed: " + here)
                # A scroll area the keyboard stops at (Qt announces one as a filler).
                if role in ("scroll pane", "filler", "panel", "viewport") and focusable and not name:
                    problems.append("an unnamed area the keyboard stops at: " + here)
                if role in CONTROLS and name:
                    names.setdefault(name, []).append(role)
                if role == "frame":
                    problems.append("a part of the window announced as a frame: " + here)
                x, y, width, height = box_of(child)
                if child.childCount == 0 and min(width, height) <= 4 and max(width, height) >= 16 \
                        and role != "separator":
                    problems.append("a line announced as " + role + ": " + here)
                if role == "check box" and child.getState().contains(pyatspi.STATE_ENABLED):
                    boxes.append(child)
                visit(child, here)
            except Exception as error:
                problems.append("unreadable under " + path + ": " + str(error))
        for name, roles in names.items():
            if len(roles) > 1:
                problems.append("siblings of one name: " + path + " > " + json.dumps(name) + " " + json.dumps(roles))
        if len(boxes) > 1:
            found = exclusive_check_boxes(boxes, path)
            if found:
                problems.append(found)

    visit(window, role + " " + json.dumps(window.name))
    return problems


def fresh(node):
    """The node with what the library kept of it and its descendants forgotten."""
    if node is not None:
        node.clear_cache()
    return node


def has_focus(node):
    return node.getState().contains(pyatspi.STATE_FOCUSED) and showing(node)


def focused_node():
    """What the keyboard types into. A list calls its current item focused even while the list
    itself is not: such an item counts only while its list has the focus."""
    found = None
    for node in walk(fresh(agent())):
        try:
            if not has_focus(node):
                continue
            if node.getRoleName() in ("list item", "table cell") and not has_focus(node.parent):
                continue
            found = node
        except Exception:
            continue
    return found


def described(node):
    return [node.name, node.getRoleName(), box_of(node)]


last_focused = None


def answer(ok, value=None):
    sys.stdout.write(json.dumps({"ok": ok, "value": value}) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    command = json.loads(line)
    verb = command[0]
    try:
        if verb == "wait":
            node = find(command[1], command[2], seconds=command[3])
            answer(node is not None, None if node is not None else seen())
        elif verb == "press":
            answer(*press_found(command[1], command[2], command[3], command[4], command[5]))
        elif verb == "value":
            node = find(description=command[1], seconds=command[2])
            answer(node is not None, text_of(node) if node is not None else None)
        elif verb == "text":
            node = find(command[1], seconds=command[2])
            answer(node is not None, text_of(node) if node is not None else None)
        elif verb == "extents":
            node = find(command[1], command[2], seconds=command[3])
            if node is None:
                answer(False)
            else:
                box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                answer(True, [box.x, box.y, box.width, box.height])
        elif verb == "kind":
            node = find(command[1], command[2], seconds=command[3])
            if node is None:
                answer(False, seen())
            else:
                answer(True, [node.getLocalizedRoleName(),
                              [pyatspi.stateToString(state) for state in node.getState().getStates()]])
        elif verb == "walk":
            window = window_named(command[1], command[2])
            answer(window is not None, audit(window) if window is not None else seen())
        elif verb == "focus":
            node = find(command[1], command[2], seconds=command[3])
            if node is None:
                answer(False, seen())
            else:
                node.queryComponent().grabFocus()
                deadline = time.monotonic() + command[3]
                last_focused = focused_node()
                while last_focused is None and time.monotonic() < deadline:
                    time.sleep(0.1)
                    last_focused = focused_node()
                answer(last_focused is not None, described(last_focused) if last_focused is not None else seen())
        elif verb == "moved":
            deadline = time.monotonic() + command[1]
            node = focused_node()
            while (node is None or node == last_focused) and time.monotonic() < deadline:
                time.sleep(0.1)
                node = focused_node()
            if node is None:
                answer(False, seen())
            else:
                previous = described(last_focused) if last_focused is not None else None
                moved = node != last_focused
                last_focused = node
                answer(True, [described(node), previous, moved])
        elif verb == "names":
            answer(True, [node.name for node in walk(agent()) if node.name and showing(node)])
        else:
            answer(False, "unknown command " + verb)
    except Exception as error:
        answer(False, str(error))

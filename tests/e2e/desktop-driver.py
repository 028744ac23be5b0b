#!/usr/bin/python3
# Drives the agent's windows through the accessibility tree, as a screen reader would: one JSON
# command per line on standard input, one JSON answer per line on standard output.
#   ["wait", name, role, seconds]          an object of that name (and role) is in the tree
#   ["press", name, role, description, within, seconds]
#                                          does its Press (or Toggle) action; `within` names the
#                                          role of an ancestor (a dialog) to look under
#   ["value", description, seconds]        the name (or the text) of the object so described
#   ["text", name, seconds]                the text of the object of that name
#   ["names"]                              every name showing, in tree order
#   ["extents", name, role, seconds]       where the object shows on the screen: [x, y, width, height]
import json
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
        if action.getName(i) in ("Press", "Toggle", "Click", "Activate"):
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
        elif verb == "names":
            answer(True, [node.name for node in walk(agent()) if node.name and showing(node)])
        else:
            answer(False, "unknown command " + verb)
    except Exception as error:
        answer(False, str(error))

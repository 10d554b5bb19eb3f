#!/usr/bin/python3
"""The whole road through the app's own window, as a user walks it.

Starts the installed app on the X display in $DISPLAY and drives it with real pointer and keyboard
events (xdotool), finding its controls and reading its texts through the accessibility tree
(AT-SPI): onboarding, sign-in with the code from the dev backend's outbox, consent, connect, traffic
through the tunnel, disconnect, the session history. Then the same app by keyboard alone, read as a
screen reader reads it: Tab to Connect and back to Disconnect, each tab, each page of the profile,
settings to "Delete account", help and feedback; at every stop of Tab the focused object has a name
and a control's role, and no control on any of those screens is nameless. Then what a person meets
beside the road: the other city picked while connected, the tray's menu opened while connected and
still open 10 s later, and a sign-out with the tunnel up, ended from the sign-in screen. Screenshots
of the main states go to --shots.
Run it inside a D-Bus session of its own (dbus-run-session) in the lab's client namespace.

Exits 0 when the road held, 1 with the reason on standard error otherwise; --report gets the
figures (time from pressing connect to the connected screen, the app's memory when connected).
"""
import argparse
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


class RoadError(Exception):
    pass


def log(text):
    print(f"road: {text}", flush=True)


class Node:
    """One accessible object as seen at one moment."""

    def __init__(self, acc, role, name, description, states, box):
        self.acc, self.role, self.name, self.description = acc, role, name, description
        self.states, self.box = states, box

    @property
    def enabled(self):
        # The app's buttons say "Unavailable" in their description when they cannot be pressed
        # (followed by why, where the screen knows it).
        return Atspi.StateType.SENSITIVE in self.states and not self.description.startswith("Unavailable")

    def center(self):
        x, y, w, h = self.box
        return x + w // 2, y + h // 2

    def __repr__(self):
        return f"{self.role} {self.name!r} {self.box}"


class Window:
    """The app's window through AT-SPI; pointer and keys through xdotool."""

    def __init__(self, app_name, shots):
        self.app_name, self.shots = app_name, shots

    def _frame(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None:
                continue
            try:
                if app.get_name() != self.app_name:
                    continue
                # What the library kept from earlier reads may be stale (Qt does not report
                # every change); each look reads the app afresh.
                app.clear_cache()
                for j in range(app.get_child_count()):
                    frame = app.get_child_at_index(j)
                    if frame is not None and frame.get_role() == Atspi.Role.FRAME:
                        return frame
            except gi.repository.GLib.Error:
                continue
        return None

    def nodes(self):
        """Every accessible object that is on screen now."""
        frame = self._frame()
        out = []
        if frame is None:
            return out

        def walk(acc, depth):
            try:
                states = acc.get_state_set().get_states()
                if Atspi.StateType.SHOWING not in states and depth > 0:
                    return
                r = acc.get_extents(Atspi.CoordType.SCREEN)
                out.append(Node(acc, acc.get_role(), acc.get_name() or "", acc.get_description() or "", states,
                                (r.x, r.y, r.width, r.height)))
                for i in range(acc.get_child_count()):
                    child = acc.get_child_at_index(i)
                    if child is not None:
                        walk(child, depth + 1)
            except gi.repository.GLib.Error:
                return  # the object went away while being read

        walk(frame, 0)
        return out

    def frame_box(self):
        frame = self._frame()
        if frame is None:
            return None
        r = frame.get_extents(Atspi.CoordType.SCREEN)
        return (r.x, r.y, r.width, r.height)

    def find(self, role=None, name=None, match=None, enabled=None):
        """The first on-screen object that fits, its middle inside the window."""
        frame = self.frame_box()
        for n in self.nodes():
            if frame is not None:
                x, y = n.center()
                if not (frame[0] <= x < frame[0] + frame[2] and frame[1] <= y < frame[1] + frame[3]):
                    continue
            if role is not None and n.role != role:
                continue
            if name is not None and n.name != name:
                continue
            if match is not None and not re.search(match, n.name):
                continue
            if enabled is not None and n.enabled != enabled:
                continue
            if n.box[2] <= 0 or n.box[3] <= 0:
                continue
            return n
        return None

    def texts(self):
        return [n.name for n in self.nodes() if n.role == Atspi.Role.LABEL and n.name]

    def wait(self, what, condition, timeout):
        """Waits until `condition()` gives a value, reading the window as it changes."""
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() >= deadline:
                self.shot("failure")
                self.dump("failure")
                raise RoadError(f"timed out after {timeout} s waiting for {what}; on screen: {self.texts()}")
            time.sleep(0.1)

    def wait_node(self, what, timeout=20, **kw):
        return self.wait(what, lambda: self.find(**kw), timeout)

    def click(self, node):
        x, y = node.center()
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "40", text], check=True)

    def key(self, name):
        subprocess.run(["xdotool", "key", name], check=True)

    def dump(self, name):
        """What the window held, for the reader of a failure."""
        if self.shots:
            with open(os.path.join(self.shots, f"{name}.txt"), "w") as f:
                for n in self.nodes():
                    f.write(f"{n.role.value_nick} {n.name!r} {n.box} enabled={n.enabled}\n")

    def shot(self, name):
        if not self.shots:
            return None
        box = self.frame_box()
        path = os.path.join(self.shots, f"{name}.png")
        cmd = ["import", "-window", "root"]
        if box:
            cmd += ["-crop", f"{box[2]}x{box[3]}+{box[0]}+{box[1]}", "+repage"]
        subprocess.run(cmd + [path], check=False, stderr=subprocess.DEVNULL)
        log(f"screenshot {path}")
        return path


# The roles of what a person can operate: each must have a name a screen reader can say.
CONTROL_ROLES = {
    getattr(Atspi.Role, r)
    for r in ("PUSH_BUTTON", "TOGGLE_BUTTON", "CHECK_BOX", "RADIO_BUTTON", "PAGE_TAB", "TEXT", "ENTRY",
              "PASSWORD_TEXT", "LIST_ITEM", "MENU_ITEM", "COMBO_BOX", "LINK", "SLIDER", "SPIN_BUTTON",
              "SWITCH")
    if hasattr(Atspi.Role, r)
}


class Keyboard:
    """The window by keys alone, through the focus the accessibility tree reports."""

    def __init__(self, win):
        self.win = win
        self.problems = []
        self.stops = 0

    def focused(self):
        """The innermost object that has the focus, or None."""
        found = None
        for n in self.win.nodes():
            if Atspi.StateType.FOCUSED in n.states:
                found = n
        return found

    @staticmethod
    def same(a, b):
        return a is not None and b is not None and (a.role, a.name, a.box) == (b.role, b.name, b.box)

    def tab(self, back=False):
        before = self.focused()
        self.win.key("shift+Tab" if back else "Tab")
        return self.win.wait("the focus to move on", lambda: (lambda f: f if f and not self.same(f, before) else None)(
            self.focused()), 10)

    def tab_to(self, what, limit=80, **kw):
        """Presses Tab until the focused object fits `kw` (as Window.find takes them)."""
        now = self.focused()
        for _ in range(limit):
            if now is not None and self.fits(now, **kw):
                return now
            now = self.tab()
        raise RoadError(f"Tab never reaches {what}; on screen: {self.win.texts()}")

    @staticmethod
    def fits(n, role=None, name=None, match=None):
        return ((role is None or n.role == role) and (name is None or n.name == name)
                and (match is None or re.search(match, n.name)))

    def press(self, key="Return"):
        page = self.win.texts()
        self.win.key(key)
        return page

    def announced(self, screen, checks):
        """Each (role, name, state, held) as the bus reports it: the control is there with that
        role, and the state (CHECKED, SELECTED, EXPANDED, ...) is held or not."""
        for role, name, state, held in checks:
            n = self.win.find(role=role, name=name)
            if n is None:
                self.problems.append(f"{screen}: no {role.value_nick} named {name!r}")
            elif (state in n.states) != held:
                self.problems.append(f"{screen}: {role.value_nick} {name!r} is {'not ' if held else ''}"
                                     f"{state.value_nick}")

    def audit(self, screen):
        """Every control on screen has a name; then one round of Tab, each stop named and a control."""
        for n in self.win.nodes():
            if n.role in CONTROL_ROLES and not n.name.strip():
                self.problems.append(f"{screen}: a {n.role.value_nick} at {n.box} has no name")
        first = self.focused()
        if first is None:
            self.problems.append(f"{screen}: nothing has the focus")
            first = self.tab()
        # A page with one control keeps the focus where it is: there is no round to walk.
        alone = sum(1 for n in self.win.nodes() if Atspi.StateType.FOCUSABLE in n.states
                    and Atspi.StateType.SENSITIVE in n.states and n.role in CONTROL_ROLES) <= 1
        now, seen = first, 0
        while True:
            seen += 1
            if not now.name.strip():
                self.problems.append(f"{screen}: the focused {now.role.value_nick} at {now.box} has no name")
            if now.role not in CONTROL_ROLES:
                self.problems.append(f"{screen}: the focused {now.name!r} is a {now.role.value_nick}, not a control")
            if alone:
                break
            now = self.tab()
            if self.same(now, first) or seen > 80:
                break
        self.stops += seen
        log(f"keyboard: {screen}: {seen} stops of Tab")


def keyboard_road(win, args_country="Indonesia"):
    """From the session history, by keys alone: connect and disconnect, every tab and page."""
    role = Atspi.Role
    keys = Keyboard(win)

    def open_page(what, **kw):
        keys.tab_to(what, **kw)
        page = keys.press("Return")
        win.wait(f"{what} to open", lambda: win.texts() != page, 15)

    def back_to(what, label):
        keys.press("Escape")
        win.wait_node(what, role=role.LABEL, name=label, timeout=15)

    back_to("the profile", "Profile")
    keys.tab_to("the home tab", role=role.PAGE_TAB, name="Home")
    keys.press("space")
    win.wait_node("home, disconnected", role=role.LABEL, name="Disconnected", timeout=15)
    keys.audit("home")
    keys.tab_to("connect", role=role.PUSH_BUTTON, name="Connect")
    keys.press("Return")
    win.wait_node("the connected screen, by keyboard", role=role.LABEL, name="Connected", timeout=90)
    keys.audit("home, connected")
    keys.tab_to("disconnect", role=role.PUSH_BUTTON, name="Disconnect")
    keys.press("Return")
    win.wait_node("home, disconnected by keyboard", role=role.LABEL, name="Disconnected", timeout=30)
    win.wait_node("the connect button again", role=role.PUSH_BUTTON, name="Connect", enabled=True, timeout=30)

    st = Atspi.StateType
    keys.announced("home", [(role.PAGE_TAB, "Home", st.SELECTED, True), (role.PAGE_TAB, "Server", st.SELECTED, False)])
    for tab in ("Server", "Usage", "Profile"):
        keys.tab_to(f"the {tab} tab", role=role.PAGE_TAB, name=tab)
        page = keys.press("space")
        win.wait(f"the {tab} tab to open", lambda: win.texts() != page, 15)
        keys.audit(tab.lower())
        if tab == "Server":
            # The smart choice is the checked one of the radio buttons; the filter "All" is chosen;
            # the country's group can open and is closed.
            keys.announced("server", [
                (role.PAGE_TAB, "Server", st.SELECTED, True),
                (role.RADIO_BUTTON, "Velomax", st.CHECKED, True),
                (role.RADIO_BUTTON, "All", st.CHECKED, True),
                (role.RADIO_BUTTON, "Favourites", st.CHECKED, False),
                (role.PUSH_BUTTON, args_country, st.EXPANDABLE, True),
                (role.PUSH_BUTTON, args_country, st.EXPANDED, False),
            ])

    for row in ("Devices", "Session History", "Notifications", "Trust Center", "Help & Feedback", "Settings"):
        open_page(row, role=role.LIST_ITEM, name=row)
        keys.audit(row.lower())
        if row == "Settings":
            open_page("Delete account", match="^Delete account")
            keys.audit("delete account")
            back_to("the settings", "Settings")
        if row == "Help & Feedback":
            open_page("Send feedback", role=role.PUSH_BUTTON, match="^Send feedback")
            keys.audit("feedback")
            keys.announced("feedback", [(role.RADIO_BUTTON, "Bug", st.CHECKED, True),
                                        (role.RADIO_BUTTON, "Feature", st.CHECKED, False)])
            back_to("the help page", "Help & FAQ")
        back_to("the profile", "Profile")

    log(f"keyboard: {keys.stops} stops of Tab read, {len(keys.problems)} problems")
    if keys.problems:
        raise RoadError("by keyboard and screen reader:\n  " + "\n  ".join(keys.problems))
    return keys.stops


def byte_count(text):
    """The number of bytes a traffic figure shows ("1.5 KB"), None when it shows none."""
    m = re.search(r"([0-9]+(?:\.[0-9]+)?)\s*(B|KB|MB|GB)\b", text)
    if not m:
        return None
    scale = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3}[m.group(2)]
    return float(m.group(1)) * scale


def latest_code(outbox, email, after):
    """The newest sign-in code mailed to `email` after line `after` of the outbox."""
    try:
        with open(outbox) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None
    for line in reversed(lines[after:]):
        entry = json.loads(line)
        if entry.get("email") == email:
            return entry["code"]
    return None


def outbox_lines(outbox):
    try:
        with open(outbox) as f:
            return len(f.read().splitlines())
    except FileNotFoundError:
        return 0


def sessions(db):
    try:
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=2)
        try:
            con.row_factory = sqlite3.Row
            return [dict(r) for r in con.execute("SELECT * FROM vpn_sessions ORDER BY started_ms")]
        finally:
            con.close()
    except sqlite3.Error:
        return None


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def run(cmd, what):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise RoadError(f"{what} failed ({r.returncode}): {r.stdout.strip()}")
    return r.stdout


def sign_in(args, win):
    """A first start: onboarding, sign-in with the code from the outbox, consent, home ready."""
    role = Atspi.Role

    # First start: onboarding until the sign-in card.
    win.wait("the window", lambda: win.frame_box(), 30)
    # Only the page shown is in the tree: a reader does not read its neighbours with it.
    win.wait_node("the first page", role=role.LABEL, name="Browse without being watched.", timeout=30)
    beside = ("One tap. Anywhere in the world.", "A strict no-log promise we can prove.")
    if any(n.name in beside for n in win.nodes()):
        raise RoadError("onboarding: the pages beside the one shown are in the tree")
    for _ in range(6):
        found = win.wait(
            "onboarding or sign-in",
            lambda: win.find(role=role.TEXT)
            or win.find(role=role.PUSH_BUTTON, name="Get Started")
            or win.find(role=role.PUSH_BUTTON, name="Continue"),
            30,
        )
        if found.role == role.TEXT:
            break
        page = win.texts()
        win.click(found)
        win.wait("the next page", lambda: win.texts() != page, 10)
    win.wait_node("the sign-in card", name="Welcome back", role=role.LABEL)
    # The lost road signs in too: its pictures start after the main road's.
    if not args.lost_tunnel:
        win.shot("01-sign-in")

    # Sign-in: the address, Enter, then the code from the outbox.
    before = outbox_lines(args.outbox)
    win.click(win.wait_node("the e-mail field", role=role.TEXT))
    win.type(args.email)
    win.key("Return")
    win.wait_node("the code step", name="Check your email", role=role.LABEL)
    code = win.wait("the sign-in code in the outbox", lambda: latest_code(args.outbox, args.email, before), 20)
    win.click(win.wait_node("the code field", role=role.TEXT))
    win.type(code)
    win.click(win.wait_node("the verify button", role=role.PUSH_BUTTON, name="Verify code", enabled=True))

    # Consent, then home.
    win.click(win.wait_node("the consent screen", role=role.PUSH_BUTTON, name="Agree & Continue", timeout=30))
    win.wait_node("home, disconnected", role=role.LABEL, name="Disconnected", timeout=30)
    win.wait_node("a usable connect button (device registered)", role=role.PUSH_BUTTON, name="Connect",
                  enabled=True, timeout=30)
    if not args.lost_tunnel:
        win.shot("02-home-disconnected")


def road(args, win, app):
    report = {}
    role = Atspi.Role
    sign_in(args, win)

    # Connect: the press, the connecting screen, the connected screen.
    button = win.find(role=role.PUSH_BUTTON, name="Connect", enabled=True)
    pressed = time.monotonic()
    win.click(button)
    state = win.wait(
        "connecting",
        lambda: win.find(role=role.LABEL, name="Connecting...") or win.find(role=role.LABEL, name="Connected"),
        15,
    )
    if state.name == "Connecting...":
        win.shot("03-connecting")

    def connected_or_failed():
        if win.find(role=role.LABEL, name="Connected"):
            return "connected"
        if win.find(role=role.LABEL, name="Connection Error") or win.find(role=role.LABEL, name="Disconnected"):
            return "failed"
        return None

    outcome = win.wait("the connected screen", connected_or_failed, args.connect_timeout)
    if outcome != "connected":
        win.shot("failure")
        raise RoadError(f"connect failed; on screen: {win.texts()}")
    report["connect_seconds"] = round(time.monotonic() - pressed, 2)
    log(f"connected {report['connect_seconds']} s after pressing connect")
    report["rss_kib_connected"] = rss_kib(app.pid)
    log(f"app RSS when connected: {report['rss_kib_connected']} KiB")

    def figure(label):
        n = win.find(role=role.LABEL, match=f"^{label}: ")
        return byte_count(n.name) if n else None

    start_down, start_up = figure("Download") or 0, figure("Upload") or 0

    # Traffic through the tunnel from the client namespace: ping, DNS and HTTPS to the inside host.
    run(["ping", "-c", "3", "-i", "0.2", "-W", "2", args.inside_host], "ping through the tunnel")
    resolved = run(["getent", "ahostsv4", args.site_host], "name lookup through the tunnel DNS").split()
    if not resolved or resolved[0] != args.inside_host:
        raise RoadError(f"{args.site_host} resolved to {resolved[:1]}, not {args.inside_host} (DNS outside the tunnel?)")
    run(["curl", "-sSf", "--max-time", "10", "--cacert", args.ca, "-o", "/dev/null", args.site_url],
        "HTTPS through the tunnel")
    win.wait(
        "the home screen's counters to grow",
        lambda: (figure("Download") or 0) > start_down and (figure("Upload") or 0) > start_up,
        20,
    )
    report["download_shown"] = win.find(role=role.LABEL, match="^Download: ").name
    report["upload_shown"] = win.find(role=role.LABEL, match="^Upload: ").name
    log(f"home shows {report['download_shown']}, {report['upload_shown']}")
    win.shot("04-connected-traffic")

    # Disconnect, and the session closed at the backend with its bytes.
    win.click(win.wait_node("the disconnect button", role=role.PUSH_BUTTON, name="Disconnect", enabled=True))
    win.wait_node("home, disconnected again", role=role.LABEL, name="Disconnected", timeout=30)
    win.wait_node("the connect button again", role=role.PUSH_BUTTON, name="Connect", enabled=True, timeout=30)

    def closed_session():
        rows = sessions(args.db)
        return rows if rows and all(r["status"] != "active" for r in rows) else None

    rows = win.wait("the backend to close the session", closed_session, 20)
    report["sessions"] = rows
    win.shot("05-home-after-disconnect")

    # The session history with the new row.
    win.click(win.wait_node("the profile tab", role=role.PAGE_TAB, name="Profile"))
    win.click(win.wait_node("the session history row", name="Session History", role=role.LIST_ITEM))
    win.wait_node("the session's row in the history", role=role.LIST_ITEM, match="Completed", timeout=30)
    win.shot("06-session-history")

    report["keyboard_stops"] = keyboard_road(win)
    win.shot("07-after-the-keyboard-road")
    report.update(person_road(args, win, app))
    return report


def tray_icon_at():
    """The middle of the app's icon in the tray host (trayer, at the display's top right)."""
    out = subprocess.run(["xdotool", "getdisplaygeometry"], check=True, capture_output=True, text=True)
    width = int(out.stdout.split()[0])
    return width - 12, 12


def person_road(args, win, app):
    """What a person meets beside the road: a city picked while connected, the tray's menu while
    connected, and signing out with the tunnel up."""
    role = Atspi.Role
    report = {}
    win.click(win.wait_node("the home tab", role=role.PAGE_TAB, name="Home"))
    win.click(win.wait_node("connect", role=role.PUSH_BUTTON, name="Connect", enabled=True))
    win.wait_node("the connected screen", role=role.LABEL, name="Connected", timeout=args.connect_timeout)
    in_use = win.wait_node("the server line", role=role.LABEL, match="^Indonesia - ").name

    # Another city of the same country, picked while connected: for the next connect only.
    win.click(win.wait_node("the server tab", role=role.PAGE_TAB, name="Server"))
    win.click(win.wait_node("the country's group", role=role.PUSH_BUTTON, name="Indonesia"))
    other = "Surabaya" if in_use.endswith("Jakarta") else "Jakarta"
    win.click(win.wait_node(f"the {other} row", role=role.RADIO_BUTTON, name=other))
    win.wait_node("the next connect's city", role=role.LABEL, name=f"Next connect: {other}", timeout=15)
    if not win.find(role=role.LABEL, name="Connected") or not win.find(role=role.LABEL, name=in_use):
        raise RoadError(f"home after picking {other} while connected: {win.texts()}")
    active = win.wait("the tunnel's session", lambda: [r for r in sessions(args.db) or [] if r["status"] == "active"], 20)
    if len(active) != 1 or active[0]["server_name"] != in_use:
        raise RoadError(f"sessions after picking {other}: {active} (the tunnel goes to {in_use})")
    win.shot("11-connected-other-city-picked")
    log(f"connected to {in_use}, {other} picked: home names {in_use} and 'Next connect: {other}'")

    # The tray's menu, opened while connected, is still open after five polls of the tunnel.
    def shown_windows():
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.pid)],
                             capture_output=True, text=True)
        return len(out.stdout.split())

    before = shown_windows()
    x, y = tray_icon_at()
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "3"], check=True)
    menu_at = time.monotonic()

    def menu_open():
        return shown_windows() > before

    win.wait("the tray menu to open", menu_open, 10)
    time.sleep(10)  # a person reading the menu; the poll notifies every 2 s meanwhile
    if not menu_open():
        raise RoadError(f"the tray menu closed by itself within {time.monotonic() - menu_at:.1f} s")
    shot = win.shots and os.path.join(win.shots, "12-tray-menu-connected.png")
    if shot:
        subprocess.run(["import", "-window", "root", shot], check=False, stderr=subprocess.DEVNULL)
        log(f"screenshot {shot}")
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    report["tray_menu_open_seconds"] = round(time.monotonic() - menu_at, 1)
    log(f"tray menu still open {report['tray_menu_open_seconds']} s after it opened")

    # Signed out with the tunnel up: the sign-in screen says so and ends it.
    win.click(win.wait_node("the profile tab", role=role.PAGE_TAB, name="Profile"))
    win.click(win.wait_node("sign out", role=role.PUSH_BUTTON, name="Sign Out"))
    # An alert, as screen readers announce it.
    win.wait_node("the held tunnel's notice", name="The VPN is still on.", timeout=15)
    win.wait_node("the kill switch's sentence", role=role.LABEL, match="internet is blocked outside it")
    win.shot("13-signed-out-tunnel-up")
    win.click(win.wait_node("disconnect", role=role.PUSH_BUTTON, name="Disconnect", enabled=True))
    win.wait("the notice to go", lambda: not win.find(name="The VPN is still on."), 30)
    win.wait_node("the sign-in screen", role=role.LABEL, name="Welcome back")
    run(["sh", "-c", "! ip link show | grep -q larkspire"], "the tunnel gone after Disconnect")
    log("signed out with the tunnel up: the sign-in screen said so and its Disconnect ended it")
    return report


LOST_TEXT = "The connection to the server was lost. Waiting for the server to answer again."


class PausedServer:
    """The lab's WireGuard server stopped (SIGSTOP) and woken again, with traffic through the
    tunnel meanwhile, which makes the tunnel ask for a new handshake."""

    def __init__(self, pid_file, inside_host):
        with open(pid_file) as f:
            self.pid = int(f.read().strip())
        self.inside_host = inside_host

    def pause(self):
        os.kill(self.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.pid, signal.SIGCONT)

    def poke(self):
        self.reachable()

    def reachable(self):
        r = subprocess.run(["ping", "-c", "1", "-W", "1", self.inside_host], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
        return r.returncode == 0


def lost_road(args, win, app):
    """Connected, then the server stops past the handshake's freshness limit: the window shows the
    loss and offers Disconnect; the server wakes and the window is connected again by itself. The
    server stops a second time, and Disconnect pressed by keyboard leaves the loss."""
    report = {}
    sign_in(args, win)
    server = PausedServer(args.server_pid_file, args.inside_host)
    try:
        return lost_walk(args, win, server, report)
    finally:
        # A failed road leaves no stopped server behind (the lab's end could not stop it either).
        server.resume()


def lost_walk(args, win, server, report):
    role = Atspi.Role

    win.click(win.find(role=role.PUSH_BUTTON, name="Connect", enabled=True))
    win.wait_node("the connected screen", role=role.LABEL, name="Connected", timeout=args.connect_timeout)
    run(["ping", "-c", "2", "-i", "0.2", "-W", "2", args.inside_host], "ping through the tunnel")

    def lost():
        server.poke()
        if not win.find(role=role.LABEL, name="Error"):
            return None
        alert = win.find(name=LOST_TEXT)
        button = win.find(role=role.PUSH_BUTTON, name="Disconnect", enabled=True)
        return (alert, button) if alert and button else None

    def lose(what):
        server.pause()
        paused = time.monotonic()
        alert, _ = win.wait(f"{what}: the loss shown with Disconnect offered", lost, args.fresh_seconds + 60)
        seconds = round(time.monotonic() - paused, 1)
        if alert.role.value_nick not in ("alert", "notification"):
            raise RoadError(f"the loss is read as a {alert.role.value_nick}, not an alert")
        if win.find(role=role.PUSH_BUTTON, name="Connect"):
            raise RoadError("a Connect button is offered while the service holds the tunnel")
        log(f"{what}: 'Error' with Disconnect {seconds} s after the server stopped")
        return seconds

    report["lost_after_seconds"] = lose("first loss")
    win.shot("08-tunnel-lost")

    server.resume()
    woken = time.monotonic()

    def back():
        server.poke()
        return win.find(role=role.LABEL, name="Connected")

    win.wait("the window to leave 'Error' by itself", back, 120)
    report["recovered_after_seconds"] = round(time.monotonic() - woken, 1)
    log(f"connected again {report['recovered_after_seconds']} s after the server woke, no key pressed")
    if win.find(name=LOST_TEXT):
        raise RoadError("the loss is still shown after the tunnel came back")
    # A server that wakes with two of our initiations waiting may keep the session of the older one
    # while we take the answer to the newer (wireguard-go reads them on two threads, and its check
    # of their timestamps races with its update): what we send then reaches a session it dropped,
    # until the no-answer rule starts a new handshake 15 s later.
    connected = time.monotonic()
    win.wait("traffic through the recovered tunnel", server.reachable, 20)
    report["traffic_after_connected_seconds"] = round(time.monotonic() - connected, 1)
    log(f"traffic through the recovered tunnel {report['traffic_after_connected_seconds']} s after 'Connected'")
    run(["ping", "-c", "2", "-i", "0.2", "-W", "2", args.inside_host], "ping through the recovered tunnel")
    win.shot("09-tunnel-recovered")

    report["lost_again_after_seconds"] = lose("second loss")
    keys = Keyboard(win)
    keys.tab_to("Disconnect", role=role.PUSH_BUTTON, name="Disconnect")
    keys.press("Return")
    win.wait_node("home, disconnected by keyboard from the loss", role=role.LABEL, name="Disconnected", timeout=30)
    win.wait_node("the connect button again", role=role.PUSH_BUTTON, name="Connect", timeout=30)
    server.resume()
    win.shot("10-lost-then-disconnected-by-keyboard")

    def closed_sessions():
        rows = sessions(args.db)
        return rows if rows and len(rows) >= 2 and all(r["status"] != "active" for r in rows) else None

    report["sessions"] = win.wait("the backend to close both sessions", closed_sessions, 30)
    return report


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--app", required=True)
    p.add_argument("--outbox", required=True)
    p.add_argument("--db", required=True)
    p.add_argument("--email", default="road@example.com")
    p.add_argument("--inside-host", required=True)
    p.add_argument("--site-host", required=True)
    p.add_argument("--site-url", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--shots", default="")
    p.add_argument("--report", default="")
    p.add_argument("--connect-timeout", type=float, default=90)
    # The lost tunnel instead of the whole road: the server's pid file and the service's limit.
    p.add_argument("--lost-tunnel", action="store_true")
    p.add_argument("--server-pid-file", default="")
    p.add_argument("--fresh-seconds", type=float, default=181)
    args = p.parse_args()
    if args.shots:
        os.makedirs(args.shots, exist_ok=True)

    # The accessibility bus comes up before the app, so the app finds it at its start.
    Atspi.get_desktop(0).get_child_count()
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QUICK_BACKEND="software")
    env.pop("QT_QPA_PLATFORM", None)
    app_log = open(os.path.join(os.path.dirname(args.report) or ".", "app.log"), "w")
    app = subprocess.Popen([args.app], cwd=os.path.dirname(args.app), env=env, stdin=subprocess.DEVNULL,
                           stdout=app_log, stderr=subprocess.STDOUT)
    win = Window("Larkspire", args.shots)
    rc = 0
    report = {}
    try:
        report = (lost_road if args.lost_tunnel else road)(args, win, app)
        report["ok"] = True
    except (RoadError, subprocess.CalledProcessError) as e:
        print(f"road: FAILED: {e}", file=sys.stderr, flush=True)
        report["ok"] = False
        report["error"] = str(e)
        rc = 1
    finally:
        app.terminate()
        try:
            app.wait(10)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
        app_log.close()
    if args.report:
        with open(args.report, "w") as f:
            json.dump(report, f, indent=2)
    return rc


if __name__ == "__main__":
    sys.exit(main())

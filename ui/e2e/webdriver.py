"""A small W3C WebDriver client (standard library only) for driving WebKitWebDriver."""
import base64
import json
import socket
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
# The longest an awaited condition may take on a loaded machine; only a
# failing wait ever waits this long.
PATIENCE = 60.0


class WebDriverError(RuntimeError):
    pass


def free_ports(n):
    """n distinct free ports: each held until all are chosen, so that two
    calls cannot be handed the same one."""
    held = []
    try:
        for _ in range(n):
            s = socket.socket()
            held.append(s)
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def free_port():
    return free_ports(1)[0]


class Element:
    def __init__(self, session, element_id):
        self.session = session
        self.id = element_id

    def _url(self, suffix=""):
        return f"/element/{self.id}{suffix}"

    def click(self):
        self.session.command("POST", self._url("/click"), {})

    def send_keys(self, text):
        self.session.command("POST", self._url("/value"), {"text": text})

    def clear(self):
        self.session.command("POST", self._url("/clear"), {})

    @property
    def text(self):
        return self.session.command("GET", self._url("/text"))

    def attribute(self, name):
        return self.session.command("GET", self._url(f"/attribute/{name}"))

    def property(self, name):
        return self.session.command("GET", self._url(f"/property/{name}"))

    def enabled(self):
        return self.session.command("GET", self._url("/enabled"))

    def find_all(self, css):
        found = self.session.command("POST", self._url("/elements"), {"using": "css selector", "value": css})
        return [Element(self.session, e[ELEMENT_KEY]) for e in found]


class Session:
    def __init__(self, url, capabilities, timeout=120):
        self.url = url.rstrip("/")
        reply = self._request("POST", "/session", {"capabilities": capabilities}, timeout)
        self.id = reply["sessionId"]

    def _request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                payload = json.load(response)
        except urllib.error.HTTPError as error:
            payload = json.load(error)
            raise WebDriverError(f"{method} {path}: {payload.get('value')}") from None
        return payload["value"]

    def command(self, method, path, body=None):
        return self._request(method, f"/session/{self.id}{path}", body)

    def quit(self):
        try:
            self._request("DELETE", f"/session/{self.id}")
        except (WebDriverError, OSError):
            pass

    def get(self, url):
        self.command("POST", "/url", {"url": url})

    @property
    def current_url(self):
        return self.command("GET", "/url")

    @property
    def title(self):
        return self.command("GET", "/title")

    def execute(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)})

    def find_all(self, css):
        found = self.command("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, e[ELEMENT_KEY]) for e in found]

    def find_xpath(self, xpath):
        found = self.command("POST", "/elements", {"using": "xpath", "value": xpath})
        return [Element(self, e[ELEMENT_KEY]) for e in found]

    def hover(self, element):
        """Moves the pointer to the middle of `element`, as a mouse would."""
        self.command("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "duration": 0, "origin": {ELEMENT_KEY: element.id}, "x": 0, "y": 0}]}]})

    def set_window_rect(self, width, height):
        self.command("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.command("GET", "/screenshot")))

    def wait(self, condition, timeout=PATIENCE, what="condition"):
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = condition()
            except WebDriverError:
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out waiting for {what}")
            time.sleep(0.1)

    def button(self, label, timeout=PATIENCE):
        xpath = f"//button[normalize-space(.)={json.dumps(label)}]"
        return self.wait(lambda: (self.find_xpath(xpath) or [None])[0], timeout, f"button {label!r}")

    def link(self, label, timeout=PATIENCE):
        xpath = f"//a[normalize-space(.)={json.dumps(label)}]"
        return self.wait(lambda: (self.find_xpath(xpath) or [None])[0], timeout, f"link {label!r}")

    def table(self, timeout=PATIENCE):
        """Header texts and body rows of the first table, once it has rows."""
        def read():
            return self.execute("""
                const t = document.querySelector('table');
                if (!t) return null;
                const head = [...t.querySelectorAll('thead th')].map(th => th.textContent);
                const rows = [...t.querySelectorAll('tbody tr')].map(tr => [...tr.querySelectorAll('td')].map(td => td.textContent));
                return rows.length ? {head, rows} : null;
            """)
        return self.wait(read, timeout, "a result table")

#!/usr/bin/env python3
"""Opens a page in headless Chromium through ChromeDriver (the W3C WebDriver protocol, spoken with
the standard library) and prints what a test needs as one JSON object:
  {"console": [...], "requests": [...], "facts": <what the script returned>}
console: the browser's log entries of level WARNING and above; requests: every URL the page's
document asked for, its own file included. The page's screenshot is written to SHOT when given.
  browser.py PAGE.html WORKDIR SCRIPT.js [SHOT.png]
SCRIPT.js is run in the page after it loaded; its `return` value becomes "facts"."""
import base64
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request


def call(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read() or b"{}").get("value")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    page, work, script = sys.argv[1], sys.argv[2], sys.argv[3]
    shot = sys.argv[4] if len(sys.argv) > 4 else None
    port = free_port()
    driver = subprocess.Popen(["/usr/bin/chromedriver", f"--port={port}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    session = None
    try:
        for _ in range(100):
            try:
                call(port, "GET", "/status")
                break
            except OSError:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": "/usr/bin/chromium", "args": [
                "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--window-size=1100,1600", f"--user-data-dir={work}/chromium"]},
            "goog:loggingPrefs": {"browser": "ALL", "performance": "ALL"}}}}
        session = call(port, "POST", "/session", caps)["sessionId"]
        url = "file://" + os.path.abspath(page)
        call(port, "POST", f"/session/{session}/url", {"url": url})
        with open(script, encoding="utf-8") as f:
            facts = call(port, "POST", f"/session/{session}/execute/sync", {"script": f.read(), "args": []})
        console = [e for e in call(port, "POST", f"/session/{session}/se/log", {"type": "browser"})
                   if e.get("level") in ("WARNING", "SEVERE")]
        requests = []
        for e in call(port, "POST", f"/session/{session}/se/log", {"type": "performance"}):
            message = json.loads(e["message"])["message"]
            # What the page's document asked for (the browser's own start page is not the page's).
            params = message.get("params", {})
            if message.get("method") == "Network.requestWillBeSent" and params.get("documentURL") == url:
                requests.append(params["request"]["url"])
        if shot:
            with open(shot, "wb") as f:
                f.write(base64.b64decode(call(port, "GET", f"/session/{session}/screenshot")))
        print(json.dumps({"console": console, "requests": requests, "facts": facts}))
    finally:
        if session:
            try:
                call(port, "DELETE", f"/session/{session}")
            except OSError:
                pass
        os.killpg(driver.pid, 15)
        driver.wait()


if __name__ == "__main__":
    main()

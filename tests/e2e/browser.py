#!/usr/bin/env python3
"""Drives headless Chromium through its DevTools pipe, for the status page's
tests: opens a page at a window size, then runs steps in order.

  browser.py CHROMIUM PROFILE URL WIDTH HEIGHT [--dark] STEP...

  wait:EXPR     until the script expression is true (at most 60 s)
  print:EXPR    prints the expression's value as JSON, one line
  shot:PATH     a PNG of what the window shows
  stop:PID      SIGSTOP to a process; cont:PID SIGCONT
  size:W:H      the window resized (a phone when 640 px wide or less)

Exits 1 when a wait ends unmet or Chromium fails, saying which.
"""
import base64
import fcntl
import json
import os
import select
import signal
import subprocess
import sys
import time

PATIENCE = 60.0


class Browser:
    def __init__(self, chromium, profile):
        to_child, self.commands = os.pipe()
        self.results, from_child = os.pipe()

        def pipes_at_3_and_4():
            # Out of the way first, so that neither end lands on the other.
            a = fcntl.fcntl(to_child, fcntl.F_DUPFD, 10)
            b = fcntl.fcntl(from_child, fcntl.F_DUPFD, 10)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.process = subprocess.Popen(
            [chromium, '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--hide-scrollbars', '--remote-debugging-pipe', '--user-data-dir=' + profile, 'about:blank'],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            close_fds=False, preexec_fn=pipes_at_3_and_4)
        os.close(to_child)
        os.close(from_child)
        self.buffer = b''
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, session=True):
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params or {}}
        if session and self.session:
            message['sessionId'] = self.session
        os.write(self.commands, json.dumps(message).encode() + b'\0')
        deadline = time.monotonic() + PATIENCE
        while True:
            while b'\0' in self.buffer:
                raw, self.buffer = self.buffer.split(b'\0', 1)
                answer = json.loads(raw)
                if answer.get('id') == self.next_id:
                    if 'error' in answer:
                        raise RuntimeError(method + ': ' + json.dumps(answer['error']))
                    return answer.get('result', {})
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.results], [], [], left)[0]:
                raise RuntimeError(method + ': no answer from Chromium')
            chunk = os.read(self.results, 1 << 20)
            if not chunk:
                raise RuntimeError(method + ': Chromium ended')
            self.buffer += chunk

    def evaluate(self, expression):
        result = self.call('Runtime.evaluate', {'expression': expression, 'returnByValue': True})
        if 'exceptionDetails' in result:
            raise RuntimeError(expression + ': ' + json.dumps(result['exceptionDetails'].get('exception', {})))
        return result['result'].get('value')

    def resize(self, width, height):
        self.call('Emulation.setDeviceMetricsOverride',
                  {'width': int(width), 'height': int(height), 'deviceScaleFactor': 1, 'mobile': int(width) <= 640})

    def evaluate_quietly(self, expression):
        # While the page loads, what the expression reads may not be there yet.
        try:
            return self.evaluate(expression)
        except RuntimeError:
            return None

    def close(self):
        try:
            self.call('Browser.close', session=False)
        except RuntimeError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main(argv):
    chromium, profile, url, width, height = argv[1:6]
    steps = argv[6:]
    dark = bool(steps) and steps[0] == '--dark'
    if dark:
        steps = steps[1:]
    browser = Browser(chromium, profile)
    try:
        target = browser.call('Target.createTarget', {'url': 'about:blank'})['targetId']
        browser.session = browser.call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
        browser.resize(width, height)
        if dark:
            browser.call('Emulation.setEmulatedMedia',
                         {'features': [{'name': 'prefers-color-scheme', 'value': 'dark'}]})
        browser.call('Page.navigate', {'url': url})
        for step in steps:
            kind, _, what = step.partition(':')
            if kind == 'wait':
                deadline = time.monotonic() + PATIENCE
                while not browser.evaluate_quietly('!!(' + what + ')'):
                    if time.monotonic() > deadline:
                        print('unmet after %d s: %s' % (PATIENCE, what))
                        return 1
                    time.sleep(0.2)
            elif kind == 'print':
                print(json.dumps(browser.evaluate(what), ensure_ascii=False), flush=True)
            elif kind == 'shot':
                data = browser.call('Page.captureScreenshot', {'format': 'png'})['data']
                with open(what, 'wb') as out:
                    out.write(base64.b64decode(data))
            elif kind == 'size':
                browser.resize(*what.split(':'))
            elif kind in ('stop', 'cont'):
                os.kill(int(what), signal.SIGSTOP if kind == 'stop' else signal.SIGCONT)
            else:
                print('unknown step: ' + step)
                return 2
        return 0
    except RuntimeError as error:
        print(error)
        return 1
    finally:
        browser.close()


if __name__ == '__main__':
    sys.exit(main(sys.argv))

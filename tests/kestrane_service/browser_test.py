#!/usr/bin/env python3
"""The pack's UI page in a real headless Chromium against a running service:
it loads the page from the service's own origin, submits a run through the
form as a person would (click, type, click), and checks that the answer and
the run list show it; then reloads the page and submits its default run, meets
a key that names another run, lays the page out in a 400 px window, loses the
invocation policy and finally the service itself. Screenshots of each state
are kept in the output directory.

  browser_test.py --service BIN --runner RUNNER --page PAGE --out DIR
"""
import argparse
import datetime
import hashlib
import itertools
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_service(binary, options):
    for _ in range(8):
        port = free_port()
        process = subprocess.Popen([binary, "--port", str(port)] + options, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = process.stdout.readline().decode()
        if line.startswith("Kestrane native service: "):
            return process, port, line.strip()
        process.kill()
        out, err = process.communicate()
        if "Address already in use" not in line + out.decode():
            raise RuntimeError("kestrane_service did not start: " + line + out.decode() + err.decode())
    raise RuntimeError("no free port for kestrane_service")


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def run_id_of(key):
    digest = hashlib.sha256(f"kestrane.workflow-run.v1\ndaily-a-share-ideas\n{key}".encode()).hexdigest()
    return "kestrane-" + digest[:24]


def stop_service(service):
    service.terminate()
    out, err = service.communicate(timeout=20)
    check(err == b"", "the service wrote to standard error: " + err.decode(errors="replace"))
    check(out == b"", "the service printed more than its address line: " + out.decode(errors="replace"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--runner", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    chromium = cdp.find_chromium()
    check(chromium is not None, "no chromium on PATH (scripts/install-deps installs Debian's)")
    os.makedirs(args.out, exist_ok=True)
    root = tempfile.mkdtemp(prefix="kestrane-browser-")
    service = None
    browser = None
    try:
        workspace = os.path.join(root, "workspace")
        pack = os.path.join(root, "pack")
        os.makedirs(os.path.join(pack, "apps", "daily"))
        shutil.copyfile(args.page, os.path.join(pack, "apps", "daily", "index.html"))
        policy = os.path.join(root, "harrowick-invocation-policy.json")
        with open(policy, "w") as f:
            f.write('{"contract":"harrowick.invocation-policy.v1","pack_id":"kestrane"}\n')
        service, port, line = start_service(args.service, [
            "--workspace-root", workspace, "--book-root", os.path.join(root, "book"), "--pack-root", pack,
            "--harrowick-runner", args.runner, "--invocation-policy", policy])
        app_url = f"http://127.0.0.1:{port}/apps/kestrane/daily"
        check(line == "Kestrane native service: " + app_url, "address line: " + line)

        browser = cdp.Browser(chromium)
        text = lambda selector: "document.querySelector(%s).textContent" % json.dumps(selector)
        value = lambda selector: browser.evaluate("document.querySelector(%s).value" % json.dumps(selector))
        answer_of = lambda: browser.evaluate(
            "Object.fromEntries([...document.querySelectorAll('#answer dd')].map(e => [e.id, e.textContent]))")
        run_rows = ("[...document.querySelectorAll('#runs-body tr[data-run-id]')]"
                    ".map(r => [...r.cells].map(c => c.textContent))")

        def load_page():
            browser.navigate(app_url)
            browser.wait_for(text("#health-status") + " === 'ready'", what="health ready")
            browser.wait_for("document.querySelector('#run-session').value === '2026-07-24'", what="the catalog")
            browser.wait_for("!" + text("#runs-body") + ".includes('loading')", what="the run list")

        def starts():
            with open(os.path.join(workspace, ".stand-in", "starts.jsonl")) as f:
                return len(f.read().splitlines())

        load_page()
        check(browser.evaluate(text("#runs-body")) == "no runs yet", "the empty run list")
        check(browser.evaluate(text("#catalog-name")) == "Kestrane Systematic A-Share Research", "catalog name")
        check(browser.evaluate("document.querySelector('#answer').getAttribute('aria-live')") == "polite",
              "the answer panel is a live region")
        # The default key names this page load: its date and time, which are
        # also the form's "Requested at".
        first_default = value("#run-key")
        loaded_at = value("#run-requested-at")
        check(first_default == "daily-" + loaded_at, "default key %r for requested at %r" % (first_default, loaded_at))
        age = datetime.datetime.now(datetime.timezone.utc) - datetime.datetime.fromisoformat(
            loaded_at.replace("Z", "+00:00"))
        check(abs(age.total_seconds()) < 120, "requested at is the time of the load: " + loaded_at)

        # The service lists runs by run id; this key's run id sorts before
        # nearly any other, so the page's newest-first order is its own.
        key = next(k for k in ("browser-run-%d" % n for n in itertools.count(1))
                   if run_id_of(k).startswith("kestrane-0000"))
        browser.type_into("#run-key", key)
        browser.type_into("#run-reviewer", "reviewer in the browser")
        browser.click("#run-submit")
        browser.wait_for(text("#answer-http") + " === '200 OK'", what="the answer")
        run_id = run_id_of(key)
        answer = answer_of()
        check(answer["answer-run-id"] == run_id, "answered run id: " + answer["answer-run-id"])
        check(answer["answer-status"] == "succeeded", "run status: " + answer["answer-status"])
        check(answer["answer-decision"] == "fixture-research-alert", "decision class")
        check(answer["answer-follows"] == "no", "follows policy")
        check(answer["answer-evaluation"] == "partial", "policy evaluation")
        check(answer["answer-eligible"] == "no", "recommendation eligible")
        check(answer["answer-persistence"] == "request Persisted, result Persisted", answer["answer-persistence"])
        row = browser.wait_for(
            "(() => { const r = document.querySelector('#runs-body tr[data-run-id=%s]'); "
            "return r && [...r.cells].map(c => c.textContent); })()" % json.dumps(run_id), what="the run in the list")
        check(row[1] == "result" and row[2] == "succeeded" and row[3] == "reviewer in the browser", "run row: %s" % row)
        browser.screenshot(os.path.join(args.out, "daily-console.png"))

        # The same form once more: answered from the record book.
        browser.click("#run-submit")
        browser.wait_for(text("#answer-persistence") + " === 'answered from the stored result'", what="the replay")
        check(starts() == 1, "runner starts: %d" % starts())
        browser.screenshot(os.path.join(args.out, "daily-console-replay.png"))

        # A reload prepares a new run under a key of its own, and the list
        # shows it first.
        load_page()
        second_default = value("#run-key")
        check(second_default != first_default and second_default == "daily-" + value("#run-requested-at"),
              "default key after the reload: " + second_default)
        browser.type_into("#run-reviewer", "second reviewer")
        browser.click("#run-submit")
        second_id = run_id_of(second_default)
        browser.wait_for(text("#answer-run-id") + " === %s" % json.dumps(second_id), what="the run of the reload")
        answer = answer_of()
        check(answer["answer-http"] == "200 OK"
              and answer["answer-persistence"] == "request Persisted, result Persisted",
              "answer after the reload: %s" % answer)
        check(starts() == 2, "runner starts after the reload: %d" % starts())
        rows = browser.wait_for("(() => { const r = %s; return r.length === 2 && r; })()" % run_rows,
                                what="two runs in the list")
        check([r[0] for r in rows] == [second_id, run_id], "newest first: %s" % rows)

        # The first run's key with this page's fields names a different run.
        browser.type_into("#run-key", key)
        browser.click("#run-submit")
        browser.wait_for(text("#answer-http") + " === '409 Conflict'", what="the conflict")
        summary = browser.evaluate(text("#answer-summary"))
        check("\u201c%s\u201d already names a different run" % key in summary, "conflict summary: " + summary)
        check(browser.evaluate(text("#answer-message")) == "workflow run record conflicts", "conflict message")
        check(starts() == 2, "runner starts after the conflict: %d" % starts())
        browser.screenshot(os.path.join(args.out, "daily-console-conflict.png"))

        # A 400 px window: everything fits its width.
        browser.set_width(400)
        overflow = browser.evaluate(
            "document.documentElement.scrollWidth - document.documentElement.clientWidth")
        check(overflow <= 0, "a 400 px window scrolls sideways by %s px" % overflow)
        wide = browser.evaluate(
            "[...document.querySelectorAll('body *')].filter(e => e.getBoundingClientRect().right > "
            "document.documentElement.clientWidth + 0.5).map(e => e.id || e.tagName)")
        check(wide == [], "elements past the right edge of a 400 px window: %s" % wide)
        browser.screenshot(os.path.join(args.out, "daily-console-400px.png"))
        browser.set_width(None)

        # Without the invocation policy, health says what is missing.
        os.rename(policy, policy + ".away")
        browser.navigate(app_url)
        status = browser.wait_for("(() => { const t = %s; return t.startsWith('degraded') && t; })()"
                                  % text("#health-status"), what="degraded health")
        check(status == "degraded: the invocation policy is missing, so runs cannot start", "health: " + status)
        os.rename(policy + ".away", policy)
        browser.wait_for("!" + text("#runs-body") + ".includes('loading')", what="the run list")

        # The service stops under the open page: the answer says so.
        browser.type_into("#run-reviewer", "third reviewer")
        stopped, service = service, None
        stop_service(stopped)
        browser.click("#run-submit")
        browser.wait_for(text("#answer-http") + " === 'no answer'", what="the answer of a stopped service")
        summary = browser.evaluate(text("#answer-summary"))
        check(summary.startswith("The service is unreachable at http://127.0.0.1:%d" % port), "summary: " + summary)
        check(browser.evaluate(text("#answer-message")) == "the service is unreachable", "unreachable message")
        browser.wait_for(text("#runs-body") + " === 'run list unavailable: the service is unreachable'",
                         what="the run list of a stopped service")
        browser.wait_for(text("#health-status") + " === 'unreachable'", what="the health of a stopped service")
        browser.screenshot(os.path.join(args.out, "daily-console-unreachable.png"))
    finally:
        if browser is not None:
            browser.close()
        if service is not None:
            stop_service(service)
        shutil.rmtree(root, ignore_errors=True)
    print("browser test passed; screenshots in " + args.out)


if __name__ == "__main__":
    main()

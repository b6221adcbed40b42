#!/usr/bin/env python3
"""The pack's UI page in a real headless Chromium against a running service:
it loads the page from the service's own origin, submits a run through the
form as a person would (click, type, click), and checks that the answer and
the run list show it. A screenshot of the page after the run is kept in the
output directory.

  browser_test.py --service BIN --runner RUNNER --page PAGE --out DIR
"""
import argparse
import hashlib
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
        browser.navigate(app_url)
        text = lambda selector: "document.querySelector(%s).textContent" % json.dumps(selector)
        browser.wait_for(text("#health-status") + " === 'ready'", what="health ready")
        browser.wait_for("document.querySelector('#run-session').value === '2026-07-24'", what="the catalog")
        browser.wait_for(text("#runs-body") + ".includes('no runs yet')", what="the empty run list")
        check(browser.evaluate(text("#catalog-name")) == "Kestrane Systematic A-Share Research", "catalog name")

        key = "browser-run-1"
        browser.type_into("#run-key", key)
        browser.type_into("#run-reviewer", "reviewer in the browser")
        browser.click("#run-submit")
        browser.wait_for(text("#answer-http") + " === '200'", what="the answer")
        digest = hashlib.sha256(f"kestrane.workflow-run.v1\ndaily-a-share-ideas\n{key}".encode()).hexdigest()
        run_id = "kestrane-" + digest[:24]
        answer = browser.evaluate(
            "Object.fromEntries([...document.querySelectorAll('#answer dd')].map(e => [e.id, e.textContent]))")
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
        with open(os.path.join(workspace, ".stand-in", "starts.jsonl")) as f:
            starts = f.read().splitlines()
        check(len(starts) == 1, "runner starts: %d" % len(starts))
        browser.screenshot(os.path.join(args.out, "daily-console-replay.png"))
    finally:
        if browser is not None:
            browser.close()
        if service is not None:
            service.terminate()
            out, err = service.communicate(timeout=20)
            check(err == b"", "the service wrote to standard error: " + err.decode(errors="replace"))
            check(out == b"", "the service printed more than its address line: " + out.decode(errors="replace"))
        shutil.rmtree(root, ignore_errors=True)
    print("browser test passed; screenshots in " + args.out)


if __name__ == "__main__":
    main()

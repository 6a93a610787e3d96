#!/usr/bin/env python3
"""Real runs of fwloader-cli against fwl-nodesim (pseudo-terminals and UDP on
127.0.0.1), single and line runs, healthy and with faults; every --json
document and every --events line they write is validated against the JSON
Schemas in schemas/.

usage: check_documents.py CLI SIM FIXTURES SCHEMA_DIR
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import jsonschema

CLI, SIM, FIXTURES, SCHEMAS = sys.argv[1:5]


def node_file(path, node, block, cpus=("DXCU-A", "DXCU-B")):
    cpus_json = [{"index": i, "name": n, "start_in": "loader", "block_size": block,
                  "app": {"revision": "P0100-01", "length": 1200, "fill_seed": 3 + i}} for i, n in enumerate(cpus)]
    with open(path, "w") as f:
        json.dump({"node": node, "cpus": cpus_json}, f)


class Sim:
    def __init__(self, work, name, args):
        self.out = open(os.path.join(work, name + ".sim.out"), "w+")
        self.proc = subprocess.Popen([SIM, "--quiet"] + args, stdout=self.out, stderr=subprocess.DEVNULL)
        self.device = self.port = None
        deadline = time.time() + 20
        while time.time() < deadline:
            self.out.seek(0)
            text = self.out.read()
            if "ready" in text.split():
                break
            if self.proc.poll() is not None:
                raise SystemExit("fwl-nodesim ended early: " + " ".join(args))
            time.sleep(0.05)
        else:
            raise SystemExit("fwl-nodesim did not get ready: " + " ".join(args))
        for line in text.splitlines():
            if line.startswith("serial: "):
                self.device = line.split(" ", 1)[1]
            if line.startswith("udp: "):
                self.port = int(line.rsplit(":", 1)[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


def cli(work, name, args):
    doc = os.path.join(work, name + ".json")
    events = os.path.join(work, name + ".jsonl")
    proc = subprocess.Popen([CLI, "--settings-dir", work, "--json", doc, "--events", events] + args,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return name, proc, doc, events


def main():
    result_schema = json.load(open(os.path.join(SCHEMAS, "result.schema.json")))
    event_schema = json.load(open(os.path.join(SCHEMAS, "events.schema.json")))
    for s in (result_schema, event_schema):
        jsonschema.Draft202012Validator.check_schema(s)
    results = jsonschema.Draft202012Validator(result_schema)
    events = jsonschema.Draft202012Validator(event_schema)

    with tempfile.TemporaryDirectory(prefix="fwl_schema_") as work:
        subprocess.run([FIXTURES, "--demo", work], check=True, stdout=subprocess.DEVNULL)
        demo = os.path.join(work, "demo.fct")
        node_file(os.path.join(work, "udp.json"), 4, 512)
        node_file(os.path.join(work, "serial.json"), 5, 1024)
        sims = {
            "demo": Sim(work, "demo", ["--node-file", os.path.join(work, "node.json"), "--udp", "0"]),
            "udp_faults": Sim(work, "udp_faults", ["--node-file", os.path.join(work, "udp.json"), "--no-serial",
                                                   "--udp", "0", "--seed", "3", "--fault", "drop:rate=0.05"]),
            "udp_ok": Sim(work, "udp_ok", ["--node-file", os.path.join(work, "udp.json"), "--no-serial", "--udp", "0"]),
            "serial_vanish": Sim(work, "serial_vanish", ["--node-file", os.path.join(work, "serial.json"),
                                                         "--fault", "vanish:req=0x21,nth=3"]),
            "udp_silent": Sim(work, "udp_silent", ["--node-file", os.path.join(work, "udp.json"), "--no-serial",
                                                   "--udp", "0", "--fault", "drop"]),
            # Paced, every program answer a little late: a flash that lasts long enough to be cut off.
            "serial_slow": Sim(work, "serial_slow", ["--node-file", os.path.join(work, "serial.json"), "--pace",
                                                     "--fault", "delay:req=0x21,ms=100"]),
        }
        try:
            line = {"firmware": "demo.fct", "actions": ["flash", "reset"], "nodes": [
                {"name": "vanishing", "com": 2, "device": sims["serial_vanish"].device, "node": 5, "retries": 1},
                {"name": "healthy", "udp": "127.0.0.1", "gateway_port": sims["udp_ok"].port, "local_port": 0,
                 "node": 4},
                {"name": "silent", "udp": "127.0.0.1", "gateway_port": sims["udp_silent"].port, "local_port": 0,
                 "node": 4, "retries": 1},
                {"name": "missing", "com": 3, "device": os.path.join(work, "no-such-device")}]}
            with open(os.path.join(work, "line.json"), "w") as f:
                json.dump(line, f)
            runs = [
                cli(work, "serial_flash", ["--com", "1", "--device", sims["demo"].device, "--open", demo,
                                           "--flash", "--reset", "--save-log", os.path.join(work, "s.log")]),
                cli(work, "udp_faults", ["--udp", "127.0.0.1", "--gateway-port", str(sims["udp_faults"].port),
                                         "--local-port", "0", "--node", "4", "--open", demo, "--flash",
                                         "--name", "faulty-udp"]),
                cli(work, "line", ["--line", os.path.join(work, "line.json"), "--log-dir",
                                   os.path.join(work, "logs")]),
                cli(work, "bad_open", ["--open", os.path.join(work, "missing.fct")]),
                cli(work, "interrupted", ["--com", "1", "--device", sims["serial_slow"].device, "--node", "5",
                                          "--open", demo, "--flash", "--reset", "--save-log",
                                          os.path.join(work, "i.log")]),
            ]
            # Ctrl-C twice once the first CPU is being programmed: cut off at once.
            _, cut, _, cut_events = runs[-1]
            deadline = time.time() + 200
            while time.time() < deadline and cut.poll() is None:
                if os.path.exists(cut_events) and '"progress"' in open(cut_events).read():
                    break
                time.sleep(0.05)
            cut.send_signal(signal.SIGINT)
            time.sleep(0.3)
            cut.send_signal(signal.SIGINT)
            for name, proc, _, _ in runs:
                proc.wait(timeout=400)
            # The demo node after its flash: every CPU current, verified without writing.
            verify = cli(work, "verify", ["--com", "1", "--device", sims["demo"].device, "--open", demo, "--verify"])
            verify[1].wait(timeout=300)
            runs.append(verify)
        finally:
            for s in sims.values():
                s.stop()

        failures = 0
        seen = set()
        for name, proc, doc, stream in runs:
            with open(doc) as f:
                document = json.load(f)
            for e in results.iter_errors(document):
                failures += 1
                print(f"{name}: document: {e.json_path}: {e.message[:300]}")
            if document.get("exit_code", document.get("summary", {}).get("exit_code")) != proc.returncode:
                failures += 1
                print(f"{name}: exit code {proc.returncode} but the document says otherwise")
            count = 0
            with open(stream) as f:
                for number, text in enumerate(f, 1):
                    count += 1
                    event = json.loads(text)
                    seen.add(event["event"])
                    for e in events.iter_errors(event):
                        failures += 1
                        print(f"{name}: event line {number} ({event.get('event')}): {e.message[:300]}")
            print(f"{name}: exit {proc.returncode}, {count} events")
            if name == "interrupted" and not any(c.get("action") == "interrupted" and
                                                 c.get("application_state") == "unknown"
                                                 for c in document.get("cpus", [])):
                failures += 1
                print(f"{name}: no CPU is marked interrupted with its application unknown")
        missing = {"line_start", "run_start", "file_opened", "link_opened", "cpu_found", "cpu_started",
                   "progress", "cpu_done", "reset", "run_end", "line_end"} - seen
        if missing:
            failures += 1
            print("no run produced these events:", sorted(missing))
        if failures:
            print(f"{failures} schema violation(s)")
            return 1
        print("every document and event follows its schema")
        return 0


if __name__ == "__main__":
    sys.exit(main())

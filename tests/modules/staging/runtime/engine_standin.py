#!/usr/bin/python3
"""A stand-in inference engine for the process runtime tests.

engine_standin.py MODE [--env-out FILE] [--port N] [more args...]

MODE: healthy (answers 200 on every path), unhealthy (503), exitN (exits
with code N; exit1 first prints a known error), child (healthy, and leaves
a sleeping child in its process group), ignore-term (healthy, ignores
SIGTERM). Without --port it serves on a port the system picks.
"""
import http.server
import json
import os
import signal
import subprocess
import sys


def main():
    mode = sys.argv[1]
    args = sys.argv[2:]
    port = 0
    if "--port" in args:
        port = int(args[args.index("--port") + 1])
    if "--env-out" in args:
        path = args[args.index("--env-out") + 1]
        with open(path + ".tmp", "w") as f:
            json.dump({"env": dict(os.environ), "argv": sys.argv[1:], "pgid": os.getpgid(0),
                       "pid": os.getpid(), "sid": os.getsid(0)}, f)
        os.rename(path + ".tmp", path)
    print("engine stand-in starting:", mode, flush=True)
    if mode.startswith("exit"):
        if mode == "exit1":
            print("torch.cuda: CUDA out of memory. Tried to allocate 2 GiB", file=sys.stderr, flush=True)
        sys.exit(int(mode[4:]))
    if mode == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if mode == "child":
        subprocess.Popen(["/bin/sleep", "1000"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    status = 503 if mode == "unhealthy" else 200

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b'{"data":[{"id":"served-model"}]}'
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = http.server.HTTPServer(("127.0.0.1", port), Handler)
    server.serve_forever()


main()

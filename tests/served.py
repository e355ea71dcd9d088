"""The real server as a child process, for the scripts that run on demand (crash loop, soak)."""
import subprocess
import threading


def start(binary, work):
    """Starts `keldra serve` on a free loopback port in the folder; returns (process, address)."""
    proc = subprocess.Popen([binary, "serve", "--http", "127.0.0.1:0"], cwd=work,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in proc.stdout:
        if "Server started at" in line:
            address = line.split("http://")[1].split()[0].split("\x1b")[0]
            # Keeps reading, so that the server never blocks on a full pipe.
            threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
            return proc, address
    raise SystemExit("the server did not start")

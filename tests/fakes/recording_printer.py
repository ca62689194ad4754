#!/usr/bin/python3
"""Network label printers for the tests: each named printer listens on its own loopback port, as a
printer's raw port 9100 does, and stores the bytes of every connection as one job file.

    recording_printer.py --spool DIR --ports-file FILE NAME [NAME ...]

Jobs of printer NAME land in DIR/NAME/ as 000001.job, 000002.job, ... in the order the connections
arrived; a file appears under its final name only once the connection has ended, so a reader never
sees half a job. When every port listens, FILE receives one line "NAME PORT" per printer (written
whole, then renamed into place). The program runs until it is terminated.
"""

import argparse
import os
import socket
import threading

CHUNK_BYTES = 1 << 16


class Printer:
    def __init__(self, name, folder):
        self.name = name
        self.folder = folder
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.count = 0
        self.lock = threading.Lock()

    def serve(self):
        while True:
            connection, _ = self.listener.accept()
            with self.lock:
                self.count += 1
                number = self.count
            threading.Thread(target=self.receive, args=(connection, number), daemon=True).start()

    def receive(self, connection, number):
        final = os.path.join(self.folder, "%06d.job" % number)
        partial = os.path.join(self.folder, ".%06d.partial" % number)
        with connection:
            with open(partial, "wb") as out:
                while True:
                    data = connection.recv(CHUNK_BYTES)
                    if not data:
                        break
                    out.write(data)
            # Stored before the connection closes: the sender waits for that close before it
            # reports the job done and sends the next one, so jobs appear in order.
            os.rename(partial, final)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spool", required=True)
    parser.add_argument("--ports-file", required=True)
    parser.add_argument("names", nargs="+")
    args = parser.parse_args()

    printers = []
    for name in args.names:
        folder = os.path.join(args.spool, name)
        os.makedirs(folder, exist_ok=True)
        printers.append(Printer(name, folder))

    temporary = args.ports_file + ".tmp"
    with open(temporary, "w") as out:
        for printer in printers:
            out.write("%s %d\n" % (printer.name, printer.port))
    os.rename(temporary, args.ports_file)

    threads = [threading.Thread(target=p.serve, daemon=True) for p in printers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


if __name__ == "__main__":
    main()

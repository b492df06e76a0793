#!/usr/bin/env python3
"""Runs a command whose stdout or stderr is a pipe (FIFO) or a stream socket
that this program reads at a pace it is told (bench/harness/harness_output_stall.mjs).

  output_reader.py --fd 1|2 --kind fifo|socket --out FILE --report FILE
                   [--piece N] [--every-ms M] [--hold FILE] -- COMMAND ARGS...

Everything read goes to --out. --piece bytes are read every --every-ms
milliseconds (0: as fast as they come); while the --hold file exists nothing
is read. --report gets one JSON object a line, each with "ns" (the moment,
CLOCK_MONOTONIC nanoseconds): {"pid"} once the command runs, {"read": false}
and {"read": true} when reading stops and resumes, {"exit", "signal"} when
the command ends and {"eof"} when everything written has been read.
"""
import argparse
import json
import os
import select
import socket
import sys
import tempfile
import threading
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--fd', type=int, required=True, choices=[1, 2])
    p.add_argument('--kind', required=True, choices=['fifo', 'socket'])
    p.add_argument('--out', required=True)
    p.add_argument('--report', required=True)
    p.add_argument('--piece', type=int, default=65536)
    p.add_argument('--every-ms', type=float, default=0)
    p.add_argument('--hold')
    p.add_argument('command', nargs=argparse.REMAINDER)
    a = p.parse_args()
    command = a.command[1:] if a.command[:1] == ['--'] else a.command
    if not command:
        p.error('no command')

    report_lock = threading.Lock()
    report_file = open(a.report, 'a')

    def report(**fields):
        with report_lock:
            report_file.write(json.dumps({**fields, 'ns': time.monotonic_ns()}) + '\n')
            report_file.flush()

    if a.kind == 'socket':
        reader, writer = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        read_fd, write_fd = reader.detach(), writer.detach()
    else:
        folder = tempfile.mkdtemp()
        fifo = os.path.join(folder, 'fifo')
        os.mkfifo(fifo, 0o600)
        read_fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        write_fd = os.open(fifo, os.O_WRONLY)
        os.set_blocking(read_fd, True)
        os.unlink(fifo)
        os.rmdir(folder)

    pid = os.fork()
    if pid == 0:
        os.dup2(write_fd, a.fd)
        os.close(write_fd)
        os.close(read_fd)
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    os.close(write_fd)
    report(pid=pid)

    def wait_child():
        _, status = os.waitpid(pid, 0)
        report(exit=os.WEXITSTATUS(status) if os.WIFEXITED(status) else None,
               signal=os.WTERMSIG(status) if os.WIFSIGNALED(status) else None)

    waiter = threading.Thread(target=wait_child)
    waiter.start()
    with open(a.out, 'wb') as out:
        reading = True
        step = a.every_ms / 1000.0
        due = time.monotonic()
        while True:
            if a.hold and os.path.exists(a.hold):
                if reading:
                    reading = False
                    report(read=False)
                time.sleep(0.005)
                continue
            if not reading:
                reading = True
                report(read=True)
                due = time.monotonic()
            if step > 0:
                due += step
                time.sleep(max(0.0, due - time.monotonic()))
            # Waits for bytes, but sees the hold file come meanwhile.
            if a.hold and not select.select([read_fd], [], [], 0.05)[0]:
                continue
            data = os.read(read_fd, a.piece)
            if not data:
                break
            out.write(data)
            out.flush()
    report(eof=True)
    waiter.join()
    return 0


if __name__ == '__main__':
    sys.exit(main())

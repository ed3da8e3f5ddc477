#!/usr/bin/env python3
"""Drives the console program through a pseudo-terminal as a person would:
the menu, a wrong letter, building a small model, selecting it, a run, and
quitting; the same with the models in another directory (--home); Ctrl-C
during a run and at the menu; then checks that an input that ends is a quit.

usage: console_test.py PATH/TO/orvane-console REPO_ROOT
"""
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time


def take(path, n):
    out, k = [], 0
    with open(path, encoding="latin-1") as f:
        for line in f:
            out.append(line)
            if line.startswith("$$$$"):
                k += 1
                if k >= n:
                    break
    return "".join(out)


class Screen:
    def __init__(self, argv, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execv(argv[0], argv)
        self.text = ""

    def expect(self, needle, timeout=30):
        end = time.time() + timeout
        while needle not in self.text:
            left = end - time.time()
            if left <= 0:
                raise AssertionError(f"did not see {needle!r}; screen ends with:\n{self.text[-800:]}")
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"program ended before {needle!r}:\n{self.text[-800:]}")
                self.text += chunk.decode("latin-1")
        # What follows the needle is what the next expect looks at.
        self.text = self.text[self.text.index(needle) + len(needle):]

    def type(self, line):
        os.write(self.fd, (line + "\n").encode())

    def interrupt(self):
        """Ctrl-C at the terminal: SIGINT to the program."""
        os.write(self.fd, b"\x03")

    def wait(self, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            try:
                os.read(self.fd, 4096)
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("program did not end")


def main():
    prog, root = os.path.abspath(sys.argv[1]), sys.argv[2]
    data = os.path.join(root, "..", "shared", "data")
    work = tempfile.mkdtemp(prefix="orvane-console-")
    try:
        os.makedirs(os.path.join(work, "Data", "Small"))
        shutil.copytree(os.path.join(root, "data", "Global"), os.path.join(work, "Data", "Global"))
        with open(os.path.join(work, "train.sdf"), "w", encoding="latin-1") as f:
            f.write(take(os.path.join(data, "logkow-train.sdf"), 200))
        with open(os.path.join(work, "query.sdf"), "w", encoding="latin-1") as f:
            f.write(take(os.path.join(data, "logkow-valid.sdf"), 10))

        s = Screen([prog], work)
        s.expect("| Menu |")
        s.expect("q -- quit the program")
        s.expect("enter 'd' to display the menu)   > ")
        s.type("x")
        s.expect("Unknown menu option, please try again:   > ")
        s.type("r")  # no model selected yet
        s.expect("No model has been set (can't start calculation)")
        s.type("n")
        s.expect("Enter the name of the model to calculate")
        s.expect("Default is: Demo   > ")
        s.type("Small")
        s.expect("Enter the name of the SD-file to calculate the model from")
        s.type("train.sdf")
        s.expect("Calculation started")
        s.expect("Entries used for modeling:", timeout=120)
        s.expect("enter 'd' to display the menu)   > ")
        s.type("m")
        s.expect("Default is: Demo   > ")
        s.type("Small")
        s.expect("Model Small is set")
        s.type("r")
        s.expect("Enter the name of the SD-file to open")
        s.type("query.sdf")
        s.expect("Default is: query_res_1.xls   > ")
        s.type("")
        s.expect("Entries in SD-file:           10")
        s.expect("query_res_1.xls")
        s.type("q")
        code = s.wait()
        assert code == 0, f"exit status {code}"
        with open(os.path.join(work, "query_res_1.xls"), encoding="latin-1") as f:
            lines = f.read().splitlines()
        assert len(lines) == 12, f"{len(lines)} lines in the results table"
        print("ok   menu, wrong letter, new model, selection, run, quit")

        # With --home the models come from that directory and the file names
        # typed at the prompts stay relative to the working directory.
        elsewhere = os.path.join(work, "elsewhere")
        os.makedirs(elsewhere)
        shutil.copy(os.path.join(work, "query.sdf"), os.path.join(elsewhere, "mine.sdf"))
        s = Screen([prog, "--home", work], elsewhere)
        s.type("m")
        s.expect("Default is: Demo   > ")
        s.type("Small")
        s.expect("Model Small is set")
        s.type("r")
        s.expect("Enter the name of the SD-file to open")
        s.type("mine.sdf")
        s.expect("Default is: mine_res_1.xls   > ")
        s.type("")
        s.expect("Entries in SD-file:           10")
        s.type("q")
        code = s.wait()
        assert code == 0, f"exit status {code} with --home"
        assert os.path.isfile(os.path.join(elsewhere, "mine_res_1.xls")), "no results table beside the input"
        print("ok   --home: models from the home, file names from the working directory")

        # Ctrl-C during a run stops it: the menu goes on, and the run has
        # removed its temporary files and left its model directory as it
        # was. A second Ctrl-C during a run, or one at the menu, ends the
        # program with status 130.
        os.makedirs(os.path.join(work, "Data", "Big"))
        shutil.copy(os.path.join(data, "logkow-train.sdf"), os.path.join(work, "big.sdf"))
        s = Screen([prog], work)
        s.type("n")
        s.expect("Default is: Demo   > ")
        s.type("Big")
        s.expect("Enter the name of the SD-file to calculate the model from")
        s.type("big.sdf")
        s.expect("Calculation started")
        s.interrupt()
        s.expect("Calculation stopped by user", timeout=60)
        s.expect("enter 'd' to display the menu)   > ")
        left = [f for f in os.listdir(os.path.join(work, "Data")) if f.startswith("temp_")]
        assert not left, f"temporary files left: {left}"
        assert os.listdir(os.path.join(work, "Data", "Big")) == [], "the stopped run left files in Data/Big"
        s.type("m")
        s.expect("Default is: Demo   > ")
        s.type("Small")
        s.expect("Model Small is set")
        s.type("n")
        s.expect("Default is: Demo   > ")
        s.type("Big")
        s.expect("Enter the name of the SD-file to calculate the model from")
        s.type("big.sdf")
        s.expect("Calculation started")
        s.interrupt()
        s.expect("Stopping")
        s.interrupt()
        code = s.wait()
        assert code == 130, f"exit status {code} after a second Ctrl-C"
        s = Screen([prog], work)
        s.expect("enter 'd' to display the menu)   > ")
        s.interrupt()
        code = s.wait()
        assert code == 130, f"exit status {code} after Ctrl-C at the menu"
        print("ok   Ctrl-C stops a run and cleans up; a second one, or one at the menu, ends the program")

        # An input that ends is a quit, never an endless prompt.
        done = subprocess.run([prog], cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        assert done.returncode == 0, f"exit status {done.returncode} at end of input"
        print("ok   end of input quits")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

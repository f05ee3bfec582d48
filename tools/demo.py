"""The appliance demonstration, run inside the sandbox by tools/demo."""

import shlex
import subprocess

import appliance


def show(*argv):
    print("$ " + " ".join(shlex.quote(arg) for arg in argv), flush=True)
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    print(result.stdout.decode(errors="replace"), end="")
    print("[exit status %d]\n" % result.returncode, flush=True)


def budget_session():
    print("== Call-time budgets (budget, store /etc/call-budget.conf) ==\n")
    appliance.install("budget", "/usr/sbin/budget")
    appliance.write("/etc/call-budget.conf", b"\0\0\0\0")
    show("budget", "-s", "office", "2", "3600")
    show("budget", "-s", "home", "24", "600")
    show("budget", "-d", "office", "1200")
    show("budget", "-l")
    show("budget", "-f")
    show("budget", "-d", "home", "600")
    show("budget", "-f")
    show("budget", "-l")
    show("budget", "-d", "office", "100")
    show("budget", "-l")
    show("od", "-A", "d", "-t", "x1", "/etc/call-budget.conf")


if __name__ == "__main__":
    budget_session()

#!/usr/bin/env python3
"""Checks the main job's demonstration (scripts/demo.sh) from outside.

    demo_check.py <case> <demo.sh> <PKCS#11 library> <virtual token build folder>

The demonstration runs in a session of its own, with pkcs11-tool and openssl
replaced on its PATH by small wrappers of this check that record what they
were given and run the real programs, or play a fault:

  pins      the demonstration passes without a warning of pkcs11-tool, and
            no PIN is on any pkcs11-tool command line (other users read
            those) or in its output: every PIN option takes the env: form.
  int/term  while pkcs11-tool works on a step, Ctrl-C (SIGINT to the
            demonstration's process group, as a terminal sends it) or a
            TERM to the script ends the script at once with 130 or 143;
            the step's program and the token daemon are gone and the
            private folder is removed.
  refusal   an openssl that fails on the altered data for another reason
            than a bad signature is not taken for a refusal. Here the
            system refuses the demonstration a namespace of its own
            (unshare fails), so it runs on the shared /dev/shm.

Every case leaves the user's object folder in /dev/shm as it found it (the
check runs under the peer program's shm-run, with a /dev/shm of its own),
and in pins and refusal the library made the PIN cache's secret there (as
the demonstration's steps saw it) while they ran.
"""
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

# A demonstration step takes about a second; the guard only keeps a broken
# script from hanging the check.
GUARD_SECONDS = 120
# The virtual token's test PINs (initial user PIN, the demonstration's new
# user PIN); the SO PIN is the build's default one (default_so_pin).
PINS = ("123456", "24681357")
PIN_OPTIONS = ("--pin", "--so-pin", "--new-pin", "--puk")

P11_WRAPPER = """#!/bin/bash
printf '%s\\0' "$@" >>"$KV_CHECK_DIR/p11.argv"
printf '\\n' >>"$KV_CHECK_DIR/p11.argv"
if [ -e "/dev/shm/com.kvane.ipc.$(id -u)/pincache.key" ]; then
  echo x >>"$KV_CHECK_DIR/secret.seen"
fi
case " $* " in
  *" --keypairgen "*)
    if [ -n "${KV_CHECK_BLOCK:-}" ]; then
      echo $$ >"$KV_CHECK_DIR/ready"
      exec sleep 3600
    fi
    ;;
esac
exec "$KV_CHECK_REAL_P11" "$@"
"""

# Fails the dgst of the altered data (the second verification) the way a
# missing file does: status 1 and an error, no verdict.
OPENSSL_WRAPPER = """#!/bin/bash
if [ "${1:-}" = dgst ]; then
  echo x >>"$KV_CHECK_DIR/dgst.count"
  if [ "$(wc -l <"$KV_CHECK_DIR/dgst.count")" -ge 2 ]; then
    echo "Error opening signature file" >&2
    exit 1
  fi
fi
exec "$KV_CHECK_REAL_OPENSSL" "$@"
"""


# Where the system refuses a namespace: unshare makes none.
UNSHARE_REFUSED = """#!/bin/sh
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
"""


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def write_program(path, text):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, stat.S_IRWXU)


def start_demo(args, check_dir, extra_env):
    env = dict(os.environ)
    env.update(extra_env)
    env["KV_CHECK_DIR"] = check_dir
    env["KV_CHECK_REAL_P11"] = shutil.which("pkcs11-tool")
    env["KV_CHECK_REAL_OPENSSL"] = shutil.which("openssl")
    env["PATH"] = os.path.join(check_dir, "bin") + os.pathsep + env.get("PATH", "")
    env["TMPDIR"] = check_dir  # the demonstration's private folder lands here

    def default_signals():
        # What a shell gives a program it starts in the foreground.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)

    return subprocess.Popen(["bash"] + args, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True,
                            preexec_fn=default_signals)


def finish(demo, step_pid=None):
    try:
        output, _ = demo.communicate(timeout=GUARD_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(demo.pid, signal.SIGKILL)
        if step_pid is not None:
            os.kill(step_pid, signal.SIGKILL)  # in a process group of its own
        output, _ = demo.communicate()
        print(output.decode(errors="replace"))
        fail("the demonstration did not end")
    text = output.decode(errors="replace")
    print(text)
    return demo.returncode, text


def daemon_pids(script_pid):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == script_pid and comm == "vtokend":
            pids.append(int(entry))
    return pids


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def user_folder_state():
    """The user's object folder in /dev/shm: None when there is none, else
    each entry's name, kind, size, inode and change time."""
    folder = "/dev/shm/com.kvane.ipc.%d" % os.getuid()
    try:
        names = sorted(os.listdir(folder))
    except FileNotFoundError:
        return None
    state = []
    for name in names:
        st = os.lstat(os.path.join(folder, name))
        state.append((name, stat.S_IFMT(st.st_mode), st.st_size, st.st_ino, st.st_mtime_ns))
    return state


def secret_seen(check_dir):
    if not os.path.exists(os.path.join(check_dir, "secret.seen")):
        fail("no step saw the PIN cache's secret in the user's folder")


def default_so_pin(vtoken):
    """The build's default SO PIN, from the build tree of the virtual token."""
    path = os.path.join(vtoken, "..", "..", "common", "KvConfigPasswords.txt")
    with open(path) as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition("=")
            if name == "KV_DEFAULT_SO_PIN":
                return value
    fail("no default SO PIN in " + path)


def check_pins(args, check_dir):
    code, text = finish(start_demo(args, check_dir, {}))
    if code != 0 or "Verified OK" not in text:
        fail("the demonstration did not pass (status %d)" % code)
    if re.search(r"warning", text, re.IGNORECASE):
        fail("pkcs11-tool warned during the demonstration")
    with open(os.path.join(check_dir, "p11.argv"), "rb") as f:
        calls = [c.split(b"\0") for c in f.read().split(b"\0\n") if c]
    if not calls:
        fail("pkcs11-tool was never run")
    given = 0
    for call in calls:
        words = [w.decode() for w in call]
        for i, word in enumerate(words):
            if word in PIN_OPTIONS:
                given += 1
                value = words[i + 1] if i + 1 < len(words) else ""
                if not value.startswith("env:"):
                    fail("a PIN on the command line: %s %s" % (word, value))
    if given == 0:
        fail("no PIN option was given to pkcs11-tool")
    for pin in PINS + (default_so_pin(args[2]),):
        if re.search(r"(?<!\d)%s(?!\d)" % re.escape(pin), text):
            fail("a PIN in the demonstration's output")
    secret_seen(check_dir)


def check_signal(args, check_dir, signum):
    ready = os.path.join(check_dir, "ready")
    os.mkfifo(ready)
    # Read and write ends held here: the open never blocks, the read waits.
    ready_fd = os.open(ready, os.O_RDWR)
    demo = start_demo(args, check_dir, {"KV_CHECK_BLOCK": "1"})
    exited = os.pidfd_open(demo.pid)
    readable, _, _ = select.select([ready_fd, exited], [], [], GUARD_SECONDS)
    if ready_fd not in readable:
        finish(demo)
        fail("the demonstration never reached its key generation")
    step_pid = int(os.read(ready_fd, 64).decode().split()[0])
    daemons = daemon_pids(demo.pid)
    folders = [d for d in os.listdir(check_dir) if d.startswith("kvdemo.")]
    if len(daemons) != 1 or len(folders) != 1:
        fail("expected one token daemon and one private folder: %s %s" % (daemons, folders))
    if signum == signal.SIGINT:
        os.killpg(demo.pid, signal.SIGINT)
    else:
        os.kill(demo.pid, signum)
    code, text = finish(demo, step_pid)
    blocked_step_alive = alive(step_pid)
    if blocked_step_alive:
        os.kill(step_pid, signal.SIGKILL)
    if code != 128 + signum:
        fail("status %d, expected %d" % (code, 128 + signum))
    if blocked_step_alive:
        fail("the step's program outlived the demonstration")
    if alive(daemons[0]):
        fail("the token daemon outlived the demonstration")
    if os.path.exists(os.path.join(check_dir, folders[0])):
        fail("the private folder is left")
    if "token daemon stopped" not in text:
        fail("the daemon was not stopped by the clean-up")


def check_refusal(args, check_dir):
    write_program(os.path.join(check_dir, "bin", "openssl"), OPENSSL_WRAPPER)
    write_program(os.path.join(check_dir, "bin", "unshare"), UNSHARE_REFUSED)
    code, text = finish(start_demo(args, check_dir, {}))
    if code == 0 or "demonstration passed" in text:
        fail("an openssl error was taken for a refusal")
    if "did not refuse" not in text:
        fail("the demonstration failed elsewhere (status %d)" % code)
    if "no /dev/shm of its own here" not in text:
        fail("the demonstration did not run on the shared /dev/shm")
    secret_seen(check_dir)


def main():
    if len(sys.argv) != 5:
        fail("usage: demo_check.py <pins|int|term|refusal> <demo.sh> <library> <vtoken folder>")
    case = sys.argv[1]
    args = sys.argv[2:]
    folder_before = user_folder_state()
    with tempfile.TemporaryDirectory(prefix="kvdemocheck.") as check_dir:
        os.mkdir(os.path.join(check_dir, "bin"))
        write_program(os.path.join(check_dir, "bin", "pkcs11-tool"), P11_WRAPPER)
        if case == "pins":
            check_pins(args, check_dir)
        elif case == "int":
            check_signal(args, check_dir, signal.SIGINT)
        elif case == "term":
            check_signal(args, check_dir, signal.SIGTERM)
        elif case == "refusal":
            check_refusal(args, check_dir)
        else:
            fail("unknown case " + case)
    folder_after = user_folder_state()
    if folder_after != folder_before:
        fail("the user's object folder changed: %s, before %s" % (folder_after, folder_before))
    print("passed: " + case)


if __name__ == "__main__":
    main()

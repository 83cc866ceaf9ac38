# Runs a program on a pseudo-terminal and copies what it writes there to standard output byte for
# byte (the terminal does not turn line feeds into CR LF). SIGTERM and SIGINT are passed on; the
# exit status is the program's.
#   python3 pty_run.py PROGRAM [ARG]...
import os
import signal
import sys
import termios

pid, fd = os.forkpty()
if pid == 0:
    attrs = termios.tcgetattr(1)
    attrs[1] &= ~termios.ONLCR
    termios.tcsetattr(1, termios.TCSANOW, attrs)
    os.execvp(sys.argv[1], sys.argv[1:])

for sig in (signal.SIGTERM, signal.SIGINT):
    signal.signal(sig, lambda s, _frame: os.kill(pid, s))
while True:
    try:
        data = os.read(fd, 65536)
    except OSError:  # EIO once the program has gone and the terminal closed
        break
    if not data:
        break
    os.write(1, data)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))

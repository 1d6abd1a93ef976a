"""One info run on a fresh chip: answering at once, still busy at the first read, silent."""

import functools

from e2e_support import INFO_DOC, case, expect_result

# case: (a state file?, chip options, tarnwick arguments, exit status, stdout, stderr)
ONE_RUN = {
    "info": (True, {}, ["info"], 0, INFO_DOC, b""),
    # The chip is still busy at the first read: the second read or a retry gets the reply.
    "slow_info": (False, {"slow": True}, ["info"], 0, INFO_DOC, b""),
    "fault_silent": (False, {"silent": True}, ["info"], 1, b"", b"Error: timeout/retry error\n"),
}


def one_run(link, name):
    stateful, faults, args, status, out, err = ONE_RUN[name]
    result = link.chip(stateless=not stateful).run(*args, **faults)
    expect_result(" ".join(args), result, status, out=out, err=err)


CASES = [case(name, functools.partial(one_run, name=name)) for name in ONE_RUN]

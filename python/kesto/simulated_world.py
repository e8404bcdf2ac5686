"""The simulated audio world behind libkesto's platform layer, for demos and
tests on a machine without a sound server: the default world's devices
("Built-in Microphone", "Line In", "Built-in Output", "USB Headset" and the
loopback device), what applications play, and its clock.

The first call of the library in a process chooses what the process
records, for the life of the process: the sound server, even when none
answers (then there are no devices). A call of this module made first
chooses the simulated world; use_server_or_simulated() chooses the server
when one answers and the simulated world otherwise.

    from kesto import simulated_world as world
    world.load_default()           # stepped: the world moves only when told
    ...start a recording...
    world.advance(5.0)             # five seconds of the world, then idle

Threads: any thread of yours, not the library's callback.
"""

import ctypes
import os
from typing import Optional, Union

from . import KestoError, library

SIMULATED = 1
SERVER = 2

_SIGNAL_SILENCE, _SIGNAL_DEMO, _SIGNAL_SINE, _SIGNAL_FILE = 0, 1, 2, 4


class _Signal(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int),
        ("frequency", ctypes.c_double),
        ("amplitude", ctypes.c_double),
        ("proc", ctypes.c_void_p),
        ("context", ctypes.c_void_p),
        ("path", ctypes.c_char_p),
    ]


def _fn(name, restype, *argtypes):
    # The platform library's functions, reached through libkesto's handle
    # (its dependency).
    f = getattr(library(), name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


def _check(status: int, what: str) -> None:
    if status != 0:
        raise KestoError(status, f"the simulated world refused: status {status}", what)


def load_default(real_time: bool = False, speed: float = 1.0) -> None:
    """A fresh default world. Stepped (``real_time`` False): time moves
    only by ``advance``. Real time: ``speed`` times faster than real time."""
    _fn("SimWorldLoadDefault", None, ctypes.c_int, ctypes.c_double)(1 if real_time else 0, float(speed))


def set_real_time(speed: float = 1.0) -> None:
    """The world runs on its own, ``speed`` times faster than real time."""
    _check(_fn("SimWorldSetRealTime", ctypes.c_int32, ctypes.c_int, ctypes.c_double)(1, float(speed)),
           "set_real_time")


def now() -> float:
    """The world's time in seconds since it was made."""
    return _fn("SimWorldNow", ctypes.c_uint64)() / 1e9


def wait_idle() -> None:
    """Returns once every thread of the library has taken what it was given."""
    _fn("SimWorldWaitIdle", None)()


def advance(seconds: float, step: float = 0.125) -> None:
    """Runs the stepped world for ``seconds``, in steps of ``step`` seconds
    (well inside the library's second of queued blocks), letting every
    thread take what it was given after each step."""
    run = _fn("SimWorldAdvance", ctypes.c_int32, ctypes.c_uint64)
    total = int(seconds * 1e9)
    chunk = int(step * 1e9)
    done = 0
    while done < total:
        n = min(chunk, total - done)
        _check(run(n), "advance")
        wait_idle()
        done += n


def play(source: Union[None, str, os.PathLike, float] = None, amplitude: float = 0.5) -> None:
    """What applications play to the system output: the demo programme
    (None), a WAV file (a path), a sine of that many Hz (a number), or
    silence (0)."""
    signal = _Signal()
    if source is None:
        signal.kind = _SIGNAL_DEMO
    elif isinstance(source, (int, float)):
        signal.kind = _SIGNAL_SINE if source > 0 else _SIGNAL_SILENCE
        signal.frequency = float(source)
        signal.amplitude = float(amplitude)
    else:
        signal.kind = _SIGNAL_FILE
        signal.path = os.fsencode(source)
    _check(_fn("SimWorldSetSystemSignal", ctypes.c_int32, ctypes.POINTER(_Signal))(ctypes.byref(signal)), "play")


def use_server_or_simulated() -> int:
    """Unless the process chose already: the sound server when one answers
    now, else the simulated world (for a demo that must run on a machine
    without a server). Returns SERVER or SIMULATED, what the process
    records."""
    return _fn("KestoPlatformUseServerOrSimulatedWorld", ctypes.c_int)()


def backend() -> str:
    """What the process records: the sound server's name and version, or
    "simulated world"."""
    out = ctypes.create_string_buffer(256)
    _fn("KestoPlatformDescribeBackend", ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t)(out, len(out))
    return out.value.decode("utf-8", "replace")

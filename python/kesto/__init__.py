"""kesto: record an input device, or the computer's sound output, into MP3,
M4A or WAV files, through libkesto (``libkesto.so.0``, loaded with ctypes).

    import kesto

    with kesto.Recorder() as recorder:
        print(recorder.input_devices())
        with recorder.record(folder="rec", ext="mp3", silence_ms=2000) as rec:
            for event in rec.events(timeout=10):
                if isinstance(event, kesto.FileClosed):
                    print("closed", event.path)

Events arrive on the library's threads (the encoder, the capture and the
platform's notification thread): a callback given as ``on_event`` is called
there and must return quickly; without one, the events wait in a queue that
``Recording.events()`` reads on any thread of yours.

Errors raise ``KestoError`` (``TagError`` for ``set_tags``), which carries
the library's result code and its text.

The library is found as ``libkesto.so.0`` by the system's loader, or at the
path in the environment variable ``KESTO_LIBRARY``.
"""

import array
import ctypes
import math
import os
import queue
import sys
import threading
from dataclasses import dataclass
from typing import Callable, Iterator, List, Optional, Union

__all__ = [
    "LOOPBACK_DEVICE", "KestoError", "TagError", "Recorder", "Recording",
    "FileCreated", "FileClosed", "AudioBlock", "RecordingError", "LogLine",
    "SampleReady", "DeviceFormat", "Event", "devices", "set_tags",
    "result_text", "tag_result_text", "version", "set_client_name", "library", "simulated_world",
]

# The loopback device that system-output recordings go through.
LOOPBACK_DEVICE = "Tovan Audio Device"

# Result codes of the AudioDev functions and statuses of the error event,
# as recorder/kesto.h names them.
OK = 0
ERR_NO_LOOPBACK = -1
ERR_NOT_STARTED = -2
ERR_PLATFORM = -3
ERR_RENDER = -4
ERR_PARAM = -5
ERR_BUSY = -6
ERR_CREATE_FILE = -7
ERR_WRITE_FILE = -8
ERR_IN_CALLBACK = -9
ERR_STOPPED = -10
ERR_DEVICE_LOST = -11
ERR_NO_SERVER = -12
ERR_SAMPLE_FAILED = -13

# Whose codes KestoResultText explains.
_CODES_AUDIODEV, _CODES_TAG = 0, 1
# The silence rules of AudioDevSetSilenceParam.
_SILENCE_FIRST_SAMPLES, _SILENCE_BLOCK_PEAK = 0, 1


def result_text(code: int) -> str:
    """The library's short English text for a result code of the AudioDev
    functions or a status of the error event (a platform status or a system
    error number included)."""
    return library().KestoResultText(_CODES_AUDIODEV, code).decode("utf-8", "replace")


def tag_result_text(code: int) -> str:
    """The library's text for a result of SetMusicTagsInfo."""
    return library().KestoResultText(_CODES_TAG, code).decode("utf-8", "replace")


def version() -> str:
    """The version of the library that runs, "major.minor.patch"."""
    return library().KestoGetVersion(None, None, None).decode("ascii")


def set_client_name(name: Optional[str]) -> None:
    """Names the application that records, as the sound server shows it
    (None: the process's name). It holds for every recorder of the process."""
    rc = library().KestoSetClientName(_bytes(name))
    if rc != 0:
        raise KestoError(rc, what=f"client name {name!r}")


class KestoError(Exception):
    """A call of the library failed: ``code`` is its result, ``text`` says
    what it means."""

    def __init__(self, code: int, text: Optional[str] = None, what: str = ""):
        self.code = code
        self.text = text if text is not None else result_text(code)
        super().__init__(f"{what + ': ' if what else ''}{self.text} ({code})")


class TagError(KestoError):
    """``set_tags`` failed; ``code`` is SetMusicTagsInfo's."""

    def __init__(self, code: int, path: str):
        super().__init__(code, tag_result_text(code), f"set_tags {path!r}")


# ---- Events ----------------------------------------------------------------


@dataclass(frozen=True)
class FileCreated:
    """A recording file was created (event 0)."""
    path: str


@dataclass(frozen=True)
class FileClosed:
    """A recording file is finished (event 1)."""
    path: str


@dataclass(frozen=True)
class AudioBlock:
    """A block of captured sound (event 2): ``frames`` frames of 16-bit
    signed interleaved stereo (``data``, 4 bytes a frame, at the rate of the
    DeviceFormat event). ``peak`` is each channel's peak, 0 to 1 of full
    scale."""
    frames: int
    data: bytes
    peak: tuple

    @property
    def level_dbfs(self) -> float:
        """The louder channel's peak in dBFS (-inf for digital silence)."""
        p = max(self.peak)
        return 20 * math.log10(p) if p > 0 else float("-inf")


@dataclass(frozen=True)
class RecordingError:
    """An error of the recording (event 3): ``code`` -4 (rendering the input
    failed), -7 (a file could not be created), -8 (writing failed), -11 (the
    recorded device or the sound server went away: the recording stops by
    itself, and its events end) or -13 (the 20-second sample could not be
    written)."""
    code: int
    text: str


@dataclass(frozen=True)
class LogLine:
    """A diagnostic line (event 5): ``level`` 1 trace, 2 error."""
    level: int
    text: str


@dataclass(frozen=True)
class SampleReady:
    """A 20-second WAV sample is complete (event 6)."""
    path: str


@dataclass(frozen=True)
class DeviceFormat:
    """The capture format (event 7): the device's rate in Hz, 2 channels."""
    rate: int


Event = Union[FileCreated, FileClosed, AudioBlock, RecordingError, LogLine, SampleReady, DeviceFormat]

# ---- The library -------------------------------------------------------------

_NotifyProc = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p)


class _Param(ctypes.Structure):
    _fields_ = [
        ("pfnCallback", _NotifyProc),
        ("pUserData", ctypes.c_void_p),
        ("pszFolder", ctypes.c_char_p),
        ("pszDeviceName", ctypes.c_char_p),
        ("nSilenceMs", ctypes.c_int32),
        ("bSampleWav", ctypes.c_int32),
        ("szFileExt", ctypes.c_char * 4),
        ("nSampleRate", ctypes.c_int32),
        ("nBitRate", ctypes.c_int32),
    ]


class _SilenceParam(ctypes.Structure):
    _fields_ = [("nSize", ctypes.c_uint32), ("nRule", ctypes.c_int32), ("dLevelDbfs", ctypes.c_double)]


class _Tags(ctypes.Structure):
    _fields_ = [(name, ctypes.c_char_p) for name in
                ("pszTitle", "pszArtist", "pszAlbum", "pszYear", "pszGenre", "pszAlbumArt")]


_lock = threading.Lock()
_lib = None


def library() -> ctypes.CDLL:
    """libkesto, loaded on first use (``KESTO_LIBRARY`` or ``libkesto.so.0``)."""
    global _lib
    with _lock:
        if _lib is None:
            name = os.environ.get("KESTO_LIBRARY") or "libkesto.so.0"
            try:
                lib = ctypes.CDLL(name)
            except OSError as e:
                raise KestoError(ERR_PLATFORM, f"cannot load {name}: {e}") from None
            h = ctypes.c_void_p
            lib.AudioDevCreate.restype = h
            lib.AudioDevCreate.argtypes = []
            lib.AudioDevDestroy.argtypes = [h]
            lib.AudioDevDestroy.restype = None
            lib.AudioDevGetInputCount.argtypes = [h]
            lib.AudioDevGetInputCount.restype = ctypes.c_int32
            lib.AudioDevGetInputName.argtypes = [h, ctypes.c_int32]
            lib.AudioDevGetInputName.restype = ctypes.c_char_p
            lib.AudioDevSetDriverName.argtypes = [h, ctypes.c_char_p]
            lib.AudioDevSetDriverName.restype = ctypes.c_int32
            lib.AudioDevStartRecord.argtypes = [h, ctypes.POINTER(_Param)]
            lib.AudioDevStartRecord.restype = ctypes.c_int32
            lib.AudioDevStopRecord.argtypes = [h]
            lib.AudioDevStopRecord.restype = None
            lib.AudioDevSetVolume.argtypes = [h, ctypes.c_int32]
            lib.AudioDevSetVolume.restype = ctypes.c_int32
            lib.AudioDevGetVolume.argtypes = [h]
            lib.AudioDevGetVolume.restype = ctypes.c_int32
            lib.SetMusicTagsInfo.argtypes = [ctypes.POINTER(_Tags), ctypes.c_char_p]
            lib.SetMusicTagsInfo.restype = ctypes.c_int32
            lib.KestoResultText.argtypes = [ctypes.c_int32, ctypes.c_int32]
            lib.KestoResultText.restype = ctypes.c_char_p
            lib.KestoGetVersion.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
            lib.KestoGetVersion.restype = ctypes.c_char_p
            lib.KestoSetClientName.argtypes = [ctypes.c_char_p]
            lib.KestoSetClientName.restype = ctypes.c_int32
            lib.AudioDevSetSilenceParam.argtypes = [h, ctypes.POINTER(_SilenceParam)]
            lib.AudioDevSetSilenceParam.restype = ctypes.c_int32
            _lib = lib
        return _lib


def _text(data) -> str:
    return ctypes.string_at(data).decode("utf-8", "surrogateescape") if data else ""


def _bytes(value: Optional[Union[str, os.PathLike]]) -> Optional[bytes]:
    if value is None:
        return None
    return os.fsencode(value) if isinstance(value, os.PathLike) else value.encode("utf-8", "surrogateescape")


def _event(event: int, status: int, data) -> Optional[Event]:
    if event == 0:
        return FileCreated(_text(data))
    if event == 1:
        return FileClosed(_text(data))
    if event == 2:
        frames = status & 0xFFFF
        block = ctypes.string_at(data, frames * 4) if data and frames else b""
        samples = array.array("h")
        samples.frombytes(block)
        if sys.byteorder == "big":
            samples.byteswap()
        left, right = samples[0::2], samples[1::2]
        peak = tuple(max(max(ch, default=0), -min(ch, default=0)) / 32768.0 for ch in (left, right))
        return AudioBlock(frames, block, peak)
    if event == 3:
        return RecordingError(status, result_text(status))
    if event == 5:
        return LogLine(status, _text(data))
    if event == 6:
        return SampleReady(_text(data))
    if event == 7:
        return DeviceFormat(status)
    return None


_END = object()


class Recording:
    """A running recording, made by ``Recorder.record``. Its events come to
    the recorder's ``on_event`` or wait for ``events()``. ``stop()`` (or
    leaving a ``with`` block) finishes the open file."""

    def __init__(self, recorder: "Recorder"):
        self._recorder = recorder
        self._queue: "queue.Queue" = queue.Queue()
        self.stopped = threading.Event()

    def _put(self, item) -> None:
        self._queue.put(item)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The recording's events in their order, until the recording has
        stopped and its last event is read. With ``timeout`` (seconds) the
        recording is stopped when no event came for that long."""
        while True:
            try:
                item = self._queue.get(timeout=timeout)
            except queue.Empty:
                self.stop()
                continue
            if item is _END:
                return
            yield item

    def stop(self) -> None:
        """Stops the recording: the open file is finished and its events
        come before this returns. From inside ``on_event`` the stop is
        carried out once the callback has returned."""
        self._recorder._stop(self)

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


class Recorder:
    """One recorder of the library (a handle): it lists the input devices,
    runs one recording at a time and holds the monitor volume. Close it
    (or leave its ``with`` block) to free it; its callbacks stay referenced
    until then, as the library requires."""

    def __init__(self):
        self._lib = library()
        handle = self._lib.AudioDevCreate()
        if not handle:
            raise KestoError(ERR_PARAM, "no recorder could be made (no memory)", "AudioDevCreate")
        self._handle = ctypes.c_void_p(handle)
        self._calls = threading.RLock()
        self._recording: Optional[Recording] = None
        self._on_event: Optional[Callable[[Event], None]] = None
        self._local = threading.local()
        # One trampoline for the handle's life: the library keeps calling it
        # (log lines of the destruction among them) until AudioDevDestroy.
        self._proc = _NotifyProc(self._notify)

    # The library's threads call this; ctypes holds the GIL around it.
    def _notify(self, event, status, data, user) -> int:
        self._local.inside = True
        try:
            item = _event(event, status, data)
            if item is None:
                return 0
            if self._on_event is not None:
                try:
                    self._on_event(item)
                except Exception:  # an exception must not cross into C
                    sys.excepthook(*sys.exc_info())
            elif self._recording is not None:
                self._recording._put(item)
            if isinstance(item, RecordingError) and item.code == ERR_DEVICE_LOST and self._recording is not None:
                # The library stops the recording by itself; a thread of ours
                # waits for that stop, then ends the events.
                threading.Thread(target=self._stop, args=(self._recording,), daemon=True).start()
        finally:
            self._local.inside = False
        return 0

    def _refuse_inside(self, what: str) -> None:
        # The library refuses these inside its callback; so does the lock
        # below, which a host thread inside a stop may hold.
        if getattr(self._local, "inside", False):
            raise KestoError(ERR_IN_CALLBACK, what=what)

    def _check(self):
        if self._handle is None:
            raise KestoError(ERR_PARAM, "the recorder is closed")
        return self._handle

    def input_devices(self) -> List[str]:
        """The names of the input-only devices (a device with both
        directions, such as a headset, can be recorded by name too)."""
        self._refuse_inside("input_devices")
        with self._calls:
            h = self._check()
            n = self._lib.AudioDevGetInputCount(h)
            if n < 0:
                raise KestoError(n, what="AudioDevGetInputCount")
            names = []
            for i in range(n):
                name = self._lib.AudioDevGetInputName(h, i)
                if name is not None:
                    names.append(name.decode("utf-8", "surrogateescape"))
            return names

    @property
    def volume(self) -> int:
        """The monitor volume 0..200: the gain of what is played through to
        the output (gain = tan(volume / 200)), never of what is recorded."""
        v = self._lib.AudioDevGetVolume(self._check())
        if v < 0:
            raise KestoError(v, what="AudioDevGetVolume")
        return v

    @volume.setter
    def volume(self, value: int) -> None:
        rc = self._lib.AudioDevSetVolume(self._check(), int(value))
        if rc != 0:
            raise KestoError(rc, what=f"volume {value}")

    def record(self, device: Optional[str] = None, *, folder: Optional[Union[str, os.PathLike]] = None,
               ext: str = "mp3", silence_ms: int = 0, silence_level_dbfs: Optional[float] = None,
               sample: bool = False, rate: int = 44100,
               bitrate: int = 192, loopback: str = LOOPBACK_DEVICE,
               on_event: Optional[Callable[[Event], None]] = None) -> Recording:
        """Starts a recording of ``device`` (by name), or of the system
        output through the loopback device when ``device`` is None.
        ``folder`` None records no files (audio blocks only); ``silence_ms``
        splits files at pauses of that length, a pause being digital silence
        (a block whose first 16 samples lie in -10..10) or, with
        ``silence_level_dbfs``, blocks whose peak lies below that level
        (-120..0 dBFS); ``sample`` keeps a 20-second
        WAV sample of each file (system output only); ``ext`` "mp3", "m4a"
        or "wav"; ``rate`` in Hz (8000..48000); ``bitrate`` in kbit/s (MP3,
        8..320). Out-of-range rates and bit rates are replaced by the
        library's defaults, as the C interface does. Raises KestoError with
        the start's result when it fails."""
        ext_bytes = ext.encode("ascii")
        if len(ext_bytes) > 3:
            raise KestoError(ERR_PARAM, what=f"record: file type {ext!r}")
        self._refuse_inside("record")
        with self._calls:
            h = self._check()
            if self._recording is not None and not self._recording.stopped.is_set():
                raise KestoError(ERR_BUSY, what="record")
            silence = _SilenceParam(ctypes.sizeof(_SilenceParam), _SILENCE_FIRST_SAMPLES, 0.0)
            if silence_level_dbfs is not None:
                silence.nRule = _SILENCE_BLOCK_PEAK
                silence.dLevelDbfs = float(silence_level_dbfs)
            rc = self._lib.AudioDevSetSilenceParam(h, ctypes.byref(silence))
            if rc != 0:
                raise KestoError(rc, what=f"silence level {silence_level_dbfs}")
            if device is None:
                rc = self._lib.AudioDevSetDriverName(h, _bytes(loopback))
                if rc != 0:
                    raise KestoError(rc, what=f"loopback device {loopback!r}")
            recording = Recording(self)
            param = _Param()
            param.pfnCallback = self._proc
            param.pszFolder = _bytes(folder)
            param.pszDeviceName = _bytes(device)
            param.nSilenceMs = int(silence_ms)
            param.bSampleWav = 1 if sample else 0
            param.szFileExt = ext_bytes
            param.nSampleRate = int(rate)
            param.nBitRate = int(bitrate)
            self._on_event = on_event
            self._recording = recording
            rc = self._lib.AudioDevStartRecord(h, ctypes.byref(param))
            if rc != 0:
                # A half-started recording still has a stop to make (it sets
                # the default output back); after any other failure nothing
                # runs.
                if rc == ERR_NOT_STARTED:
                    self._lib.AudioDevStopRecord(h)
                recording.stopped.set()
                recording._put(_END)
                raise KestoError(rc, what=f"record {device if device is not None else 'the system output'}")
            return recording

    def _stop(self, recording: Recording) -> None:
        if getattr(self._local, "inside", False):
            # Inside the callback the library only takes the request; a
            # thread of ours waits for the stop, then ends the events.
            self._lib.AudioDevStopRecord(self._handle)
            threading.Thread(target=self._stop, args=(recording,), daemon=True).start()
            return
        with self._calls:
            if recording.stopped.is_set():
                return
            if self._handle is not None and self._recording is recording:
                self._lib.AudioDevStopRecord(self._handle)
            recording.stopped.set()
            recording._put(_END)

    def stop(self) -> None:
        """Stops the running recording, if any."""
        if self._recording is not None:
            self._recording.stop()

    def close(self) -> None:
        """Stops a running recording and frees the recorder."""
        self._refuse_inside("close")
        with self._calls:
            if self._handle is None:
                return
            self.stop()
            self._lib.AudioDevDestroy(self._handle)
            self._handle = None

    def __enter__(self) -> "Recorder":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def devices() -> List[str]:
    """The names of the input devices, as a new recorder lists them."""
    with Recorder() as r:
        return r.input_devices()


def set_tags(path: Union[str, os.PathLike], *, title: Optional[str] = None, artist: Optional[str] = None,
             album: Optional[str] = None, year: Optional[str] = None, genre: Optional[str] = None,
             cover: Optional[Union[str, os.PathLike]] = None) -> None:
    """Gives a finished MP3 file a new ID3v2 tag with the fields given (the
    others are absent); the audio is kept byte for byte. Raises TagError
    with SetMusicTagsInfo's code when it fails, also when the file was
    rewritten without the cover or a field (codes 4, 21 to 23, -1, -2)."""
    tags = _Tags(_bytes(title), _bytes(artist), _bytes(album), _bytes(year), _bytes(genre), _bytes(cover))
    rc = library().SetMusicTagsInfo(ctypes.byref(tags), _bytes(path))
    if rc != 0:
        raise TagError(rc, os.fspath(path))


from . import simulated_world  # noqa: E402  (needs library())

# The Python module against a private sound server of its own: PulseAudio,
# PipeWire with its PulseAudio server when KESTO_TEST_SOUND_SERVER is
# "pipewire", PipeWire alone when it is "pipewire-native"
# (scripts/pulse-test-server.sh; its folder under KESTO_PULSE_ROOT). The server is up before the first call of the library,
# which chooses the backend once for the process; run apart from the
# simulated-world tests (pytest -m server).
import os
import subprocess
import tempfile

import pytest

import kesto
from kesto import simulated_world

pytestmark = pytest.mark.server

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(SOURCE, "scripts", "pulse-test-server.sh")
SERVER = os.environ.get("KESTO_TEST_SOUND_SERVER", "pulseaudio")
NATIVE = SERVER == "pipewire-native"
START = {"pulseaudio": "start", "pipewire": "start-pipewire", "pipewire-native": "start-pipewire-native"}[SERVER]


@pytest.fixture(scope="module")
def server():
    root = os.environ.get("KESTO_PULSE_ROOT") or "/tmp"
    folder = tempfile.mkdtemp(prefix="kesto-pulse-python.", dir=root)
    # The owner's pid: the script's watchdog stops the server if we die.
    out = subprocess.run(["bash", SCRIPT, START, folder, str(os.getpid())],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("export "):
            key, _, value = line[len("export "):].partition("=")
            os.environ[key] = value
    yield folder
    subprocess.run(["bash", SCRIPT, "stop", folder], check=False)


def default_sink():
    if NATIVE:  # the session's metadata, as the C++ tests read it
        command = ["/usr/bin/python3", os.path.join(SOURCE, "tests", "support", "pw_graph.py"), "default-sink"]
    else:
        command = ["pactl", "get-default-sink"]
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


LOOPBACK_SINK = f"kesto_loopback-{os.getpid()}" if NATIVE else "kesto_loopback"


def test_the_backend_is_the_server(server):
    assert simulated_world.use_server_or_simulated() == simulated_world.SERVER
    expected = {"pulseaudio": "pulseaudio 16.", "pipewire": "PulseAudio (on PipeWire ",
                "pipewire-native": "PipeWire 0.3."}[SERVER]
    assert simulated_world.backend().startswith(expected)


def test_the_servers_input_devices(server):
    names = kesto.devices()
    assert "Sine" in names and "Null Input" in names


def blocks_until(rec, seconds, rate_holder):
    """Reads the events until `seconds` of blocks came, then stops."""
    events, frames = [], 0
    for e in rec.events(timeout=10):
        events.append(e)
        if isinstance(e, kesto.DeviceFormat):
            rate_holder.append(e.rate)
        if isinstance(e, kesto.AudioBlock):
            frames += e.frames
            if rate_holder and frames >= seconds * rate_holder[0]:
                rec.stop()
    return events


def test_the_sine_source_into_wav(server, tmp_path):
    rate = []
    with kesto.Recorder() as recorder:
        with recorder.record("Sine", folder=tmp_path, ext="wav") as rec:
            events = blocks_until(rec, 1.0, rate)
    assert rate and rate[0] == 48000
    assert not [e for e in events if isinstance(e, kesto.LogLine) and e.level == 2]
    assert not [e for e in events if isinstance(e, kesto.RecordingError)]
    # Half of full scale on both channels, once the source runs.
    blocks = [e for e in events if isinstance(e, kesto.AudioBlock)]
    assert max(b.peak[0] for b in blocks) == pytest.approx(0.5, abs=0.02)
    assert max(b.peak[1] for b in blocks) == pytest.approx(0.5, abs=0.02)
    closed = [e.path for e in events if isinstance(e, kesto.FileClosed)]
    assert len(closed) == 1
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels",
                            "-of", "csv=p=0", closed[0]], check=True, capture_output=True, text=True).stdout
    assert probe.strip() == "44100,2"


def test_the_system_output_and_the_output_given_back(server):
    assert default_sink() == "speakers"
    rate = []
    with kesto.Recorder() as recorder:
        recorder.volume = 100
        with recorder.record(folder=None) as rec:
            assert default_sink() == LOOPBACK_SINK
            events = blocks_until(rec, 0.5, rate)
        assert recorder.volume == 100
    assert default_sink() == "speakers"
    assert sum(e.frames for e in events if isinstance(e, kesto.AudioBlock)) >= 0.5 * rate[0]
    assert not [e for e in events if isinstance(e, kesto.RecordingError)]


def test_an_unknown_device_of_the_server(server):
    with kesto.Recorder() as recorder:
        with pytest.raises(kesto.KestoError) as raised:
            recorder.record("No Such Source", folder=None)
    assert raised.value.code == kesto.ERR_NOT_STARTED
    assert default_sink() == "speakers"


def test_the_application_is_named_on_the_server(server):
    if NATIVE:
        pytest.skip("pactl lists the clients of PulseAudio's protocol only")
    kesto.set_client_name("Python kesto test")
    try:
        with kesto.Recorder() as recorder:
            with recorder.record("Sine", folder=None) as rec:
                next(e for e in rec.events(timeout=10) if isinstance(e, kesto.AudioBlock))
                clients = subprocess.run(["pactl", "list", "clients"], check=True, capture_output=True,
                                         text=True).stdout
        assert 'application.name = "Python kesto test"' in clients
    finally:
        kesto.set_client_name(None)


# Last of the module: it takes the server's "Sine" away.
def test_a_device_that_goes_away_ends_the_recording(server, tmp_path):
    if NATIVE:
        pytest.skip("the source is unloaded through PulseAudio's protocol")
    with kesto.Recorder() as recorder:
        rec = recorder.record("Sine", folder=tmp_path, ext="wav")
        events, blocks = [], 0
        # No timeout: the events end by themselves once the library stopped.
        for e in rec.events():
            events.append(e)
            blocks += isinstance(e, kesto.AudioBlock)
            if isinstance(e, kesto.AudioBlock) and blocks == 50:
                modules = subprocess.run(["pactl", "list", "short", "modules"], check=True, capture_output=True,
                                         text=True).stdout
                index = next(line.split("\t")[0] for line in modules.splitlines() if "source_name=sine" in line)
                subprocess.run(["pactl", "unload-module", index], check=True)
        assert rec.stopped.is_set()
    errors = [e for e in events if isinstance(e, kesto.RecordingError)]
    assert [e.code for e in errors] == [kesto.ERR_DEVICE_LOST]
    assert isinstance(events[-1], kesto.FileClosed)
    assert any(isinstance(e, kesto.LogLine) and "went away" in e.text for e in events)

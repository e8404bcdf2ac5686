# The Python module against the simulated world, stepped: the world moves
# only when a test advances it, and every thread of the library has taken
# what it was given after each step.
import os
import subprocess
import sys
import threading

import pytest

import kesto
from kesto import simulated_world as world

# The default world's demo programme: phrases of 4.0, 5.0, 3.5 and 4.5 s,
# each followed by a pause of 3.5, 3.0, 4.0 and 3.5 s of digital silence.
PHRASES = [(0.0, 4.0), (7.5, 12.5), (15.5, 19.0), (23.0, 27.5)]


@pytest.fixture(autouse=True)
def fresh_world():
    world.load_default(real_time=False)
    yield


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def test_the_library_version_is_the_projects():
    project = open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")).read()
    expected = project.split("project(kesto VERSION ", 1)[1].split()[0]
    assert kesto.version() == expected


def test_every_code_has_a_text_of_its_own():
    codes = [getattr(kesto, n) for n in dir(kesto) if n == "OK" or n.startswith("ERR_")]
    texts = {code: kesto.result_text(code) for code in codes}
    assert len(codes) == 14 and all(texts.values())
    assert len(set(texts.values())) == len(codes)
    tag_texts = [kesto.tag_result_text(code) for code in (1, 2, 12, 15, 16, -1)]
    assert all(tag_texts) and len(set(tag_texts)) == len(tag_texts)


def test_the_default_worlds_input_devices():
    assert world.backend() == "simulated world"
    assert world.use_server_or_simulated() == world.SIMULATED  # chosen by the first call
    assert kesto.devices() == ["Built-in Microphone", "Line In"]


def test_system_output_split_at_pauses(tmp_path):
    with kesto.Recorder() as recorder:
        rec = recorder.record(folder=tmp_path, ext="mp3", silence_ms=2000)
        world.advance(20.0)
        rec.stop()
        events = list(rec.events())
    formats = [e for e in events if isinstance(e, kesto.DeviceFormat)]
    assert formats == [kesto.DeviceFormat(44100)]
    created = [e.path for e in events if isinstance(e, kesto.FileCreated)]
    closed = [e.path for e in events if isinstance(e, kesto.FileClosed)]
    # Three phrases began within 20 s; the stop closes the third.
    assert len(created) == 3 and closed == created
    for path, (start, end) in zip(closed, PHRASES):
        assert os.path.dirname(path) == str(tmp_path) and path.endswith(".mp3")
        assert duration(path) == pytest.approx(end - start, abs=0.25)
    # Blocks come only while a file is open: every one carries sound, at the
    # programme's level (peaks 0.3 to 0.42 of full scale).
    blocks = [e for e in events if isinstance(e, kesto.AudioBlock)]
    assert blocks and all(b.frames > 0 and len(b.data) == 4 * b.frames for b in blocks)
    loudest = max(max(b.peak) for b in blocks)
    assert 0.29 <= loudest <= 0.43
    assert max(b.level_dbfs for b in blocks) == pytest.approx(20 * __import__("math").log10(loudest))


def test_a_named_device_that_hears_silence_into_wav(tmp_path):
    with kesto.Recorder() as recorder:
        rec = recorder.record("Line In", folder=tmp_path, ext="wav", rate=48000)
        world.advance(1.0)
        rec.stop()
        events = list(rec.events())
    # Play-through sets "Line In" (48000 Hz) to the output's rate.
    assert kesto.DeviceFormat(44100) in events
    blocks = [e for e in events if isinstance(e, kesto.AudioBlock)]
    assert blocks and all(b.peak == (0.0, 0.0) and b.level_dbfs == float("-inf") for b in blocks)
    closed = [e.path for e in events if isinstance(e, kesto.FileClosed)]
    assert len(closed) == 1 and duration(closed[0]) == pytest.approx(1.0, abs=0.05)


def test_no_folder_gives_blocks_only():
    with kesto.Recorder() as recorder:
        with recorder.record(folder=None) as rec:
            world.advance(0.5)
        events = list(rec.events())
    assert not [e for e in events if isinstance(e, (kesto.FileCreated, kesto.FileClosed))]
    frames = sum(e.frames for e in events if isinstance(e, kesto.AudioBlock))
    assert frames == pytest.approx(0.5 * 44100, abs=2 * 512)


# Each failing start raises with the library's code and its text.
@pytest.mark.parametrize("kwargs, code", [
    (dict(device="No Such Device"), kesto.ERR_NOT_STARTED),
    (dict(ext="ogg"), kesto.ERR_PARAM),
    (dict(ext="flac"), kesto.ERR_PARAM),
    (dict(loopback="Built-in Output"), kesto.ERR_NO_LOOPBACK),
])
def test_a_refused_start_raises_its_code(tmp_path, kwargs, code):
    with kesto.Recorder() as recorder:
        with pytest.raises(kesto.KestoError) as raised:
            recorder.record(folder=tmp_path, **kwargs)
        assert raised.value.code == code
        assert raised.value.text == kesto.result_text(code) and raised.value.text in str(raised.value)
        # The recorder stays usable.
        rec = recorder.record(folder=None)
        rec.stop()
    assert list(tmp_path.iterdir()) == []


def test_a_second_system_output_recording_is_busy():
    with kesto.Recorder() as first, kesto.Recorder() as second:
        with first.record(folder=None):
            with pytest.raises(kesto.KestoError) as raised:
                second.record(folder=None)
            assert raised.value.code == kesto.ERR_BUSY


def test_a_file_that_cannot_be_created_is_an_error_event(tmp_path):
    with kesto.Recorder() as recorder:
        rec = recorder.record(folder=tmp_path / "missing", ext="wav")
        world.advance(1.0)
        rec.stop()
        events = list(rec.events())
    errors = [e for e in events if isinstance(e, kesto.RecordingError)]
    assert errors and errors[0].code == kesto.ERR_CREATE_FILE and errors[0].text == kesto.result_text(-7)
    assert any(isinstance(e, kesto.LogLine) and e.level == 2 for e in events)


def test_the_monitor_volume():
    with kesto.Recorder() as recorder:
        assert recorder.volume == 122
        for v in (0, 100, 200):
            recorder.volume = v
            assert recorder.volume == v
        for bad in (201, -1):
            with pytest.raises(kesto.KestoError) as raised:
                recorder.volume = bad
            assert raised.value.code == kesto.ERR_PARAM
            assert recorder.volume == 200


def test_events_as_callbacks_and_a_stop_from_inside_one(tmp_path):
    seen = []
    threads = set()
    closed = threading.Event()

    def on_event(event):
        seen.append(event)
        threads.add(threading.get_ident())
        if isinstance(event, kesto.FileClosed):
            rec.stop()  # the stop is carried out once this returns
            closed.set()

    with kesto.Recorder() as recorder:
        rec = recorder.record(folder=tmp_path, ext="wav", silence_ms=2000, on_event=on_event)
        world.advance(7.0)  # the first phrase ends at 4 s: its file closes at 6 s
        assert closed.is_set()
        assert rec.stopped.wait(10)
        world.advance(10.0)  # stopped: nothing more comes
    files = [e for e in seen if isinstance(e, (kesto.FileCreated, kesto.FileClosed))]
    assert [type(e) for e in files] == [kesto.FileCreated, kesto.FileClosed]
    assert threading.get_ident() in threads and len(threads) >= 2  # the start's events, the encoder's
    assert len(list(tmp_path.iterdir())) == 1


def test_calls_refused_inside_the_callback(tmp_path):
    refused = []

    def on_event(event):
        if isinstance(event, kesto.DeviceFormat):
            for call in (recorder.input_devices, lambda: recorder.record(folder=None), recorder.close):
                try:
                    call()
                except kesto.KestoError as e:
                    refused.append(e.code)

    with kesto.Recorder() as recorder:
        with recorder.record(folder=None, on_event=on_event):
            world.advance(0.1)
    assert refused == [kesto.ERR_IN_CALLBACK] * 3


def test_tags_of_a_recorded_file(tmp_path):
    with kesto.Recorder() as recorder:
        with recorder.record(folder=tmp_path, ext="mp3", silence_ms=2000) as rec:
            world.advance(6.5)
        path = next(e.path for e in rec.events() if isinstance(e, kesto.FileClosed))
    kesto.set_tags(path, title="Morning ☀", artist="Kesto", year="2026")
    out = subprocess.run(["/usr/bin/python3", "-c",
                          "import sys, mutagen.id3 as m; t = m.ID3(sys.argv[1]); "
                          "print(t['TIT2'].text[0]); print(t['TPE1'].text[0]); print('TALB' in t)", path],
                         check=True, capture_output=True, text=True).stdout.splitlines()
    assert out == ["Morning ☀", "Kesto", "False"]


@pytest.mark.parametrize("make, code", [
    (lambda d: d / "absent.mp3", 2),
    (lambda d: d, 12),
])
def test_a_failed_tag_raises_its_code(tmp_path, make, code):
    with pytest.raises(kesto.TagError) as raised:
        kesto.set_tags(make(tmp_path), title="x")
    assert raised.value.code == code and raised.value.text


def test_a_closed_recorder_refuses_calls():
    recorder = kesto.Recorder()
    recorder.close()
    recorder.close()
    with pytest.raises(kesto.KestoError):
        recorder.input_devices()


def test_a_sample_of_the_first_20_seconds(tmp_path):
    with kesto.Recorder() as recorder:
        with recorder.record(folder=tmp_path, ext="mp3", sample=True) as rec:
            world.advance(21.0)
        events = list(rec.events())
    samples = [e.path for e in events if isinstance(e, kesto.SampleReady)]
    created = [e.path for e in events if isinstance(e, kesto.FileCreated)]
    assert len(samples) == 1 and len(created) == 1
    # Reported after 20 s of the file, before the file closes.
    kinds = [type(e) for e in events if not isinstance(e, (kesto.AudioBlock, kesto.LogLine))]
    assert kinds.index(kesto.SampleReady) < kinds.index(kesto.FileClosed)
    assert samples[0].endswith(".wav") and os.path.dirname(samples[0]) == str(tmp_path)
    assert duration(samples[0]) == pytest.approx(20.0, abs=0.05)


# A quiet tone (peak 0.001 of full scale, -60 dBFS, 33 on the 16-bit scale)
# is sound to the default rule (first samples beyond -10..10) and silence to
# a level above its peak; a level below its peak keeps it sound.
@pytest.mark.parametrize("level, files", [(None, 1), (-55.0, 0), (-65.0, 1)])
def test_the_silence_rules(tmp_path, level, files):
    world.play(441.0, amplitude=0.001)
    with kesto.Recorder() as recorder:
        with recorder.record(folder=tmp_path, ext="wav", silence_ms=500, silence_level_dbfs=level) as rec:
            world.advance(2.0)
        events = list(rec.events())
    assert len([e for e in events if isinstance(e, kesto.FileCreated)]) == files


@pytest.mark.parametrize("level", [0.5, -121.0, float("nan")])
def test_a_silence_level_out_of_range_is_refused(tmp_path, level):
    with kesto.Recorder() as recorder:
        with pytest.raises(kesto.KestoError) as raised:
            recorder.record(folder=tmp_path, silence_ms=500, silence_level_dbfs=level)
        assert raised.value.code == kesto.ERR_PARAM


@pytest.mark.parametrize("name, ok", [("kesto tests", True), (None, True), ("", False), ("x" * 256, False)])
def test_the_client_name(name, ok):
    if ok:
        kesto.set_client_name(name)
    else:
        with pytest.raises(kesto.KestoError) as raised:
            kesto.set_client_name(name)
        assert raised.value.code == kesto.ERR_PARAM


# A process that asks for nothing, with no sound server: no devices, and a
# start says why (in an interpreter of its own: the first call chooses).
def test_no_server_and_no_world_asked_for():
    program = (
        "import kesto\n"
        "print(kesto.devices())\n"
        "with kesto.Recorder() as r:\n"
        "    try:\n"
        "        r.record('Line In', folder=None)\n"
        "    except kesto.KestoError as e:\n"
        "        print(e.code, e.text)\n")
    env = dict(os.environ, PULSE_SERVER="unix:/nonexistent/kesto-python-test",
               PYTHONPATH=os.pathsep.join(sys.path))
    if os.environ.get("KESTO_TEST_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["KESTO_TEST_PRELOAD"]
    out = subprocess.run([sys.executable, "-c", program], env=env, check=True, capture_output=True,
                         text=True).stdout.splitlines()
    assert out[0] == "[]"
    code, text = out[1].split(" ", 1)
    assert int(code) == kesto.ERR_NO_SERVER and text == kesto.result_text(kesto.ERR_NO_SERVER)

// A PipeWire client that offers a source whose description is the bytes it
// is given, as they stand: an application or a driver that describes its
// node in another encoding (the daemon's own configuration and pw-cli parse
// their text as JSON and drop such a value). It plays silence until killed or until the daemon goes.
//
//   pipewire_odd_node NODE-NAME DESCRIPTION-BYTES
// The bytes may hold \xNN escapes (two hex digits).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

namespace {

std::string Unescape(const char* s) {
    std::string out;
    for (; *s; ++s) {
        if (s[0] == '\\' && s[1] == 'x' && s[2] && s[3]) {
            const char hex[3] = {s[2], s[3], 0};
            out += static_cast<char>(strtol(hex, nullptr, 16));
            s += 3;
        } else {
            out += *s;
        }
    }
    return out;
}

pw_stream* gStream = nullptr;
pw_main_loop* gLoop = nullptr;

// The daemon gone (a test that died and its daemon with it): so is this.
void OnStateChanged(void*, pw_stream_state, pw_stream_state state, const char*) {
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) pw_main_loop_quit(gLoop);
}

void OnProcess(void*) {
    pw_buffer* b = pw_stream_dequeue_buffer(gStream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data) {
        const uint32_t n = b->requested > 0 ? std::min<uint32_t>(b->requested * 8, d.maxsize) : d.maxsize;
        memset(d.data, 0, n);
        d.chunk->offset = 0;
        d.chunk->stride = 8;
        d.chunk->size = n;
    }
    pw_stream_queue_buffer(gStream, b);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s NODE-NAME DESCRIPTION-BYTES\n", argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    pw_main_loop* loop = pw_main_loop_new(nullptr);
    gLoop = loop;
    const std::string description = Unescape(argv[2]);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source",
                                             PW_KEY_NODE_NAME, argv[1], nullptr);
    pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, description.c_str());
    static pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = OnProcess;
        e.state_changed = OnStateChanged;
        return e;
    }();
    gStream = pw_stream_new_simple(pw_main_loop_get_loop(loop), argv[1], props, &events, nullptr);
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = 48000;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    if (pw_stream_connect(gStream, PW_DIRECTION_OUTPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, params, 1) < 0) return 1;
    printf("ready\n");
    fflush(stdout);
    pw_main_loop_run(loop);
    return 0;
}

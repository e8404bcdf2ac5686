// server_kill_stream record|playback INDEX: asks the server that
// PULSE_SERVER names to end a client's stream, as a user's mixer does
// (pactl has no such command). A process of its own, so that the test's
// process holds one libpulse connection only (the backend's). Exit 0 when
// the server ended the stream, 1 when it refused, 2 on bad arguments or no
// connection.
#include <stdlib.h>
#include <string.h>

#include <pulse/pulseaudio.h>

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "record") != 0 && strcmp(argv[1], "playback") != 0)) return 2;
    const bool record = strcmp(argv[1], "record") == 0;
    const uint32_t index = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "kesto test");
    int result = 2;  // 2: no answer yet, 1: refused, 0: done
    bool asked = false, answered = false;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0) {
        while (!answered) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            if (state == PA_CONTEXT_READY && !asked) {
                asked = true;
                struct Answer {
                    int* result;
                    bool* answered;
                } answer = {&result, &answered};
                pa_context_success_cb_t done = [](pa_context*, int success, void* a) {
                    *static_cast<Answer*>(a)->result = success ? 0 : 1;
                    *static_cast<Answer*>(a)->answered = true;
                };
                pa_operation* op = record ? pa_context_kill_source_output(context, index, done, &answer)
                                          : pa_context_kill_sink_input(context, index, done, &answer);
                if (!op) break;
                pa_operation_unref(op);
                while (!answered && pa_mainloop_iterate(loop, 1, nullptr) >= 0) {
                }
                break;
            }
            if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
        }
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return result;
}

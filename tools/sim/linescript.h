// The line script shared by the simulated kovRate.dll and zelupd.dll:
// "speed[:seconds],speed[:seconds],..." read from KOVSIM_LINE. Each step
// holds its speed for its seconds (fractions allowed); the last step, or one
// without seconds, holds for ever. Time runs from the DLL's load.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <stdlib.h>

constexpr uint32_t MAX_LINE_STEPS = 32;

struct LineStep {
    int32_t speed;
    uint32_t ms; // 0: for ever
};

struct LineScript {
    LineStep steps[MAX_LINE_STEPS];
    uint32_t count;
};

// False on text that is not a script; *out then holds the steps read so far.
inline bool ParseLineScript(const char *text, LineScript *out) {
    out->count = 0;
    const char *p = text;
    while (*p && out->count < MAX_LINE_STEPS) {
        char *end = nullptr;
        long speed = strtol(p, &end, 10);
        if (end == p) return false;
        LineStep step = {(int32_t)speed, 0};
        p = end;
        if (*p == ':') {
            double seconds = strtod(p + 1, &end);
            if (end == p + 1 || seconds < 0) return false;
            step.ms = (uint32_t)(seconds * 1000.0 + 0.5);
            p = end;
        }
        out->steps[out->count++] = step;
        if (step.ms == 0) return *p == 0 || *p == ',';
        if (*p == ',') p++;
        else if (*p) return false;
    }
    return out->count > 0;
}

inline int32_t SpeedAt(const LineScript &script, uint32_t elapsedMs) {
    for (uint32_t i = 0; i < script.count; i++) {
        const LineStep &s = script.steps[i];
        if (s.ms == 0 || elapsedMs < s.ms || i + 1 == script.count) return s.speed;
        elapsedMs -= s.ms;
    }
    return 0;
}

// KOVSIM_LINE from the environment, or a line that is always up at 57600.
inline void LoadLineScript(LineScript *out) {
    char text[512];
    DWORD n = GetEnvironmentVariableA("KOVSIM_LINE", text, sizeof text);
    if (n == 0 || n >= sizeof text || !ParseLineScript(text, out)) {
        out->count = 1;
        out->steps[0] = LineStep{57600, 0};
    }
}

inline uint32_t EnvNumber(const char *name, uint32_t fallback) {
    char text[32];
    DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
    if (n == 0 || n >= sizeof text) return fallback;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    return *end ? fallback : (uint32_t)v;
}

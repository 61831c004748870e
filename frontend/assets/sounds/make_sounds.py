# Short notification tones: each is a sequence of (frequency Hz, duration s) notes with a soft envelope.
import math, struct, wave
RATE = 22050
TONES = {
    "tavrin-buy": [(660, 0.09), (880, 0.09), (1320, 0.16)],
    "tavrin-sell": [(1320, 0.09), (880, 0.09), (587, 0.18)],
    "prioritizing": [(988, 0.07), (0, 0.05), (988, 0.07), (0, 0.05), (1175, 0.12)],
    "update": [(740, 0.12)],
}
for name, notes in TONES.items():
    frames = bytearray()
    for freq, dur in notes:
        n = int(RATE * dur)
        for i in range(n):
            env = min(1.0, i / (0.01 * RATE), (n - i) / (0.03 * RATE))
            v = 0.0 if freq == 0 else 0.35 * env * math.sin(2 * math.pi * freq * i / RATE)
            frames += struct.pack("<h", int(v * 32767))
    with wave.open(name + ".wav", "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(RATE); w.writeframes(bytes(frames))

#!/usr/bin/env bash
# Makes the two interaction cues from nothing but sine tones, so the WAVs in this folder
# can be rebuilt (and changed) by anyone with sox. Dither is off so a rebuild gives the
# same bytes. 16-bit mono at 48 kHz plays on every sound server without resampling
# surprises.
#   Pop:  a short, soft drop in pitch, for a recording that starts
#   Tink: a brief bright ping that rings out, for a recording that ends
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

sox -D -n -r 48000 -c 1 -b 16 Pop.wav synth 0.09 sine 720-260 fade q 0.004 0.09 0.07 gain -7
sox -D -n -r 48000 -c 1 -b 16 Tink.wav synth 0.32 sine 2490 sine 4980 remix 1v0.8,2v0.2 fade p 0.002 0.32 0.3 gain -9

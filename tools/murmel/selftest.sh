#!/usr/bin/env bash
# Self-check of the speech engine stand-in over real HTTP with curl: text mode, speech
# mode, the empty-upload refusal and a few fault modes.
#   usage: tools/murmel/selftest.sh [path/to/murmel]
# The binary defaults to $LV_TEST_TOOLS_DIR/murmel. Exits 0 when every check holds,
# 1 on the first mismatch, 77 when a needed program (curl, python3, espeak-ng, ffmpeg,
# pocketsphinx_continuous) is missing.
set -u

MURMEL="${1:-${LV_TEST_TOOLS_DIR:-}/murmel}"
if [[ ! -x "$MURMEL" ]]; then
  echo "selftest: no murmel stand-in at '$MURMEL'" >&2
  exit 1
fi
for p in curl python3 espeak-ng ffmpeg pocketsphinx_continuous; do
  if ! command -v "$p" >/dev/null; then
    echo "selftest: skipped, $p is not installed" >&2
    exit 77
  fi
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/murmel-selftest-XXXXXX")"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "selftest: FAIL: $*" >&2
  exit 1
}
pass() { echo "selftest: ok: $*"; }

# Starts the stand-in with the given environment assignments; sets PORT and PID.
start() {
  local tag="$1"
  shift
  env "$@" "$MURMEL" serve --port 0 >"$WORK/$tag.out" 2>"$WORK/$tag.err" &
  PID=$!
  PIDS+=("$PID")
  for _ in $(seq 100); do
    [[ -s "$WORK/$tag.out" ]] && break
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.05
  done
  PORT="$(python3 -c 'import json,sys; d=json.loads(open(sys.argv[1]).readline()); assert isinstance(d["status"], str); print(int(d["port"]))' "$WORK/$tag.out")" ||
    fail "$tag: no ready line: $(cat "$WORK/$tag.out" "$WORK/$tag.err")"
}

stop() {
  kill "$PID" 2>/dev/null
  wait "$PID" 2>/dev/null
}

# POSTs a model load body; prints "<status> <body>".
load() {
  curl -s -o "$WORK/load.body" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data "$1" "http://127.0.0.1:$PORT/v1/models/load"
  echo " $(cat "$WORK/load.body")"
}

# Sends a transcription form for file $1 with language $2; body to $WORK/$3, status on stdout.
transcribe() {
  curl -s -N -o "$WORK/$3" -w '%{http_code}' \
    -F "file=@$1" -F stream=true -F "language=$2" -F n_threads=3 -F beam_size=5 \
    -F sampling_strategy=beam_search "http://127.0.0.1:$PORT/v1/audio/transcriptions"
}

# Reads an event stream the way the daemon does (lines trimmed, unreadable ones
# skipped) and prints: <segments joined>|<result text>|<count of segments>|<last progress>
summarise() {
  python3 - "$1" <<'EOF'
import json, sys
segs, result, progress = [], None, None
for raw in open(sys.argv[1], 'rb').read().split(b'\n'):
    line = raw.decode('utf-8', 'replace').strip()
    if not line:
        continue
    try:
        ev = json.loads(line)
    except ValueError:
        continue
    t = ev.get('type') if isinstance(ev, dict) else None
    if t == 'segment':
        assert isinstance(ev['start'], (int, float)) and isinstance(ev['end'], (int, float)), line
        assert ev['start'] <= ev['end'], line
        segs.append(ev['text'])
    elif t == 'progress':
        assert isinstance(ev['progress'], int), line
        assert progress is None or ev['progress'] >= progress, 'progress went back: ' + line
        progress = ev['progress']
    elif t == 'result':
        result = ev['text']
print('%s|%s|%d|%s' % (''.join(segs), result, len(segs), progress))
EOF
}

espeak-ng -w "$WORK/speech.wav" "hello world, this is a short test of the speech engine" ||
  fail "espeak-ng could not write a WAV"
ffmpeg -nostdin -loglevel error -y -i "$WORK/speech.wav" -ar 16000 -ac 1 "$WORK/speech16k.wav" ||
  fail "ffmpeg could not convert the WAV"
: >"$WORK/empty.wav"
echo "not really a model" >"$WORK/model.bin"
MODEL_BODY="{\"path\":\"$WORK/model.bin\"}"

# --- text mode ------------------------------------------------------------------
TEXT="Alpha beta gamma. Delta epsilon zeta eta theta iota kappa lambda mu"
start text MURMEL_STANDIN_TEXT="$TEXT" MURMEL_STANDIN_LANGUAGE=fr MURMEL_STANDIN_RECORD="$WORK/record.jsonl" \
  MURMEL_FFMPEG_PATH=/usr/bin/ffmpeg
[[ "$(load "$MODEL_BODY")" == 200* ]] || fail "text: model load refused"
status="$(transcribe "$WORK/speech16k.wav" auto text.ndjson)"
[[ "$status" == 200 ]] || fail "text: status $status"
IFS='|' read -r joined result count last <<<"$(summarise "$WORK/text.ndjson")"
[[ "$joined" == "$TEXT" ]] || fail "text: segments joined give '$joined'"
[[ "$result" == "$TEXT" ]] || fail "text: result text is '$result'"
((count >= 2)) || fail "text: only $count segments"
[[ "$last" == 100 ]] || fail "text: last progress $last"
grep -q 'auto-detected language: fr' "$WORK/text.err" || fail "text: no language line on stderr"
status="$(transcribe "$WORK/speech16k.wav" de text-de.ndjson)"
[[ "$status" == 200 ]] || fail "text: status $status with a given language"
[[ "$(grep -c 'auto-detected language:' "$WORK/text.err")" == 1 ]] || fail "text: language line without auto-detection"
# The empty upload is refused the way undecodable audio is.
status="$(transcribe "$WORK/empty.wav" auto empty.body)"
[[ "$status" == 4* ]] || fail "empty upload: status $status"
grep -q '"code":"invalid_audio"' "$WORK/empty.body" || fail "empty upload: body $(cat "$WORK/empty.body")"
stop
python3 - "$WORK/record.jsonl" "$WORK/model.bin" "$(stat -c %s "$WORK/speech16k.wav")" <<'EOF' || fail "text: record file"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
keys = [next(iter(l)) for l in lines]
assert keys[:3] == ['argv', 'env', 'pid'], keys
assert lines[0]['argv'][1:] == ['serve', '--port', '0'], lines[0]
assert lines[1]['env'] == {'MURMEL_FFMPEG_PATH': '/usr/bin/ffmpeg'}, lines[1]
assert lines[3] == {'load': {'path': sys.argv[2]}}, lines[3]
tr = [l['transcription'] for l in lines if 'transcription' in l]
assert len(tr) == 3, tr
names = [f[0] for f in tr[0]['fields']]
assert names == ['file', 'stream', 'language', 'n_threads', 'beam_size', 'sampling_strategy'], names
assert tr[0]['fields'][2] == ['language', 'auto'] and tr[1]['fields'][2] == ['language', 'de'], tr
assert tr[0]['file']['filename'] == 'speech16k.wav' and tr[0]['file']['size'] == int(sys.argv[3]), tr[0]
assert tr[2]['file']['size'] == 0, tr[2]
EOF
pass "text mode, language line, empty upload, record file"

# --- pacing ---------------------------------------------------------------------
start paced MURMEL_STANDIN_SPEED=2
[[ "$(load "$MODEL_BODY")" == 200* ]] || fail "paced: model load refused"
status="$(transcribe "$WORK/speech.wav" en paced.ndjson)"
[[ "$status" == 200 ]] || fail "paced: status $status"
IFS='|' read -r joined result count last <<<"$(summarise "$WORK/paced.ndjson")"
[[ -n "$joined" && "$last" == 100 ]] || fail "paced: '$joined' last progress $last"
(($(grep -c '"type":"progress"' "$WORK/paced.ndjson") >= 4)) || fail "paced: too few progress lines"
stop
pass "paced stream"

# --- speech mode ----------------------------------------------------------------
start speech MURMEL_STANDIN_MODE=speech
[[ "$(load "{\"no_gpu\":true,\"path\":\"$WORK/model.bin\"}")" == 200* ]] || fail "speech: model load refused"
status="$(transcribe "$WORK/speech.wav" auto speech.ndjson)"
[[ "$status" == 200 ]] || fail "speech: status $status"
IFS='|' read -r joined result count last <<<"$(summarise "$WORK/speech.ndjson")"
words=$(wc -w <<<"$joined")
((words >= 2)) || fail "speech: recognised only '$joined'"
stop
pass "speech mode heard: $joined"

# --- faults ---------------------------------------------------------------------
start refuse MURMEL_STANDIN_MODE=refuse_gpu
reply="$(load "$MODEL_BODY")"
[[ "$reply" == 5* ]] || fail "refuse_gpu: GPU load answered $reply"
[[ "$(load "{\"no_gpu\":true,\"path\":\"$WORK/model.bin\"}")" == 200* ]] || fail "refuse_gpu: processor load refused"
stop
pass "refuse_gpu"

start split MURMEL_STANDIN_MODE=split_lines MURMEL_STANDIN_TEXT="$TEXT"
[[ "$(load "$MODEL_BODY")" == 200* ]] || fail "split_lines: model load refused"
status="$(transcribe "$WORK/speech16k.wav" auto split.ndjson)"
IFS='|' read -r joined result count last <<<"$(summarise "$WORK/split.ndjson")"
[[ "$status" == 200 && "$joined" == "$TEXT" && "$result" == "$TEXT" ]] || fail "split_lines: '$joined'"
grep -qv '^{' "$WORK/split.ndjson" || fail "split_lines: no line to skip"
stop
pass "split_lines"

start drop MURMEL_STANDIN_MODE=drop_before_segment MURMEL_STANDIN_FAULT_TIMES=1 MURMEL_STANDIN_COUNTER="$WORK/counter"
[[ "$(load "$MODEL_BODY")" == 200* ]] || fail "drop: model load refused"
transcribe "$WORK/speech16k.wav" auto drop.ndjson >/dev/null && fail "drop: the stream ended cleanly"
grep -q '"type":"segment"' "$WORK/drop.ndjson" && fail "drop: a segment came before the drop"
status="$(transcribe "$WORK/speech16k.wav" auto drop2.ndjson)"
IFS='|' read -r joined result count last <<<"$(summarise "$WORK/drop2.ndjson")"
[[ "$status" == 200 && -n "$joined" ]] || fail "drop: the second request did not pass ($status)"
[[ "$(cat "$WORK/counter")" == 2 ]] || fail "drop: counter holds $(cat "$WORK/counter")"
stop
pass "drop_before_segment once, then text"

env MURMEL_STANDIN_MODE=exit_before_ready "$MURMEL" serve --port 0 >"$WORK/exit.out" 2>"$WORK/exit.err"
rc=$?
[[ $rc == 1 && ! -s "$WORK/exit.out" && -s "$WORK/exit.err" ]] || fail "exit_before_ready: rc $rc"
pass "exit_before_ready"

echo "selftest: all checks passed"

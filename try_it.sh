#!/usr/bin/env bash
# One sync round trip on this machine, with nothing from outside: the fake Google server of the
# tests on loopback, a throwaway installation (the test layout of build/) pointed at it through
# etc/google_api.json, a test user signed in and enabled with tarnwell_gd_ctl, the real daemon
# started through start-stop-daemon, a few files and a folder put in the user's sync folder and
# one file on the fake Drive, and a wait (with a deadline) until each has crossed. Everything it
# starts and changes is stopped, removed or put back on exit, also when interrupted.
#
#   ./try_it.sh                   run after ./build.sh, as root; exits 0 when everything crossed
#   ./try_it.sh --refuse-uploads  the same, with the fake Drive refusing every upload: shows how a
#                                 sync that cannot happen is reported (exits 1)
#
# Not at the same time as the test suite: both use the test layout's etc folder.
set -euo pipefail
cd "$(dirname "$0")"

readonly kUser=tarnwell_t2       # a test user of build.sh; its home is set aside and put back
# Seconds for everything to cross: a Drive change is seen at the daemon's next look at the Drive's
# change feed (every 120 s), and a first sync may hold uploads for up to a minute.
readonly kDeadline=240
readonly kBuild=build

refuse_uploads=0
case "${1:-}" in
  "") ;;
  --refuse-uploads) refuse_uploads=1 ;;
  *) echo "usage: $0 [--refuse-uploads]" >&2; exit 2 ;;
esac

t_start=${EPOCHREALTIME/./}
# Seconds from one time in microseconds (default: the start) to another (default: now), one decimal.
seconds() {
  local us=$(( ${2:-${EPOCHREALTIME/./}} - ${1:-$t_start} ))
  printf '%d.%d' $(( us / 1000000 )) $(( us % 1000000 / 100000 ))
}
say() { printf '[%5ss] %s\n' "$(seconds)" "$*"; }
die() {
  printf 'try_it: %s\n' "$*" >&2
  exit 1
}

# ---- What this run needs -------------------------------------------------------------------

[ "$(id -u)" -eq 0 ] || die "run it as root: it starts the daemon as the test user $kUser"
[ -x "$kBuild/tarnwell_gd_ctl" ] && [ -x "$kBuild/brantled" ] || die "no programs in $kBuild/: run ./build.sh first"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$kBuild/CMakeCache.txt"; }
# Never against a real installation: only the test layout's locations are throwaway.
[ "$(cache_value TARNWELL_TEST_LAYOUT)" = ON ] || die "$kBuild/ is not a test-layout build: run ./build.sh"
app=$(cache_value TARNWELL_APP_ROOT)
homes=$(cache_value TARNWELL_HOMES_DIR)
platform=$(cache_value TARNWELL_PLATFORM_DIR)
lock_dir=$(cache_value TARNWELL_LOCK_DIR)
case "$app" in /tmp/tarnwell-test-*/app) ;; *) die "unexpected app root '$app' in $kBuild/" ;; esac
id "$kUser" >/dev/null 2>&1 || die "no test user $kUser: run ./build.sh first"
uid=$(id -u "$kUser")
gid=$(id -g "$kUser")
python=/usr/bin/python3
[ -x "$python" ] || python=python3
ctl="$app/bin/tarnwell_gd_ctl"
daemon_program="$app/bin/brantled"
home="$homes/$kUser"
sync_root="$home/GoogleDrive"
conf="$home/.tarnwell-googledrive"

# The fake is on loopback: a proxy from the environment must not get in between (the programs'
# libcurl and the daemon started from here inherit this environment).
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1

# One run at a time, not while the tests run (they use the same etc folder and test users), and
# not beside a daemon of the test user that something else left running.
exec 9>"$kBuild/.try_it.lock"
flock -n 9 || die "another ./try_it.sh is running"
# Pids of the processes whose program matches the find tests given (processes come and go meanwhile).
running_from() {
  { find /proc -maxdepth 2 -path '/proc/[0-9]*/exe' "$@" -printf '%h ' 2>/dev/null || true; } | sed 's|/proc/||g; s/ $//'
}
busy=$(running_from -lname "$(realpath "$kBuild")/*")
[ -z "$busy" ] || die "programs of $kBuild/ are running (the test suite?), pids: $busy; try again when they have ended"
busy=$(running_from -user "$uid" -lname "$daemon_program*")
[ -z "$busy" ] || die "a daemon of $kUser is running already, pids: $busy; stop it first"

# ---- Clean-up, on every way out ------------------------------------------------------------

work=$(mktemp -d /tmp/tarnwell-try.XXXXXX)
fake_pid=""
daemon_pid=""
created=()        # folders this run created, removed at the end (deepest last in the list)
aside=()          # folders this run replaced, put back at the end ...
aside_in=()       # ... from here in $work
cleaned=0

# The daemon's pid from its pid file, when that process still runs the daemon program as the user.
running_daemon() {
  local pid
  pid=$(cat "$conf/pid" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$daemon_program" ] || return 1
  [ "$(stat -c %u "/proc/$pid" 2>/dev/null)" = "$uid" ] || return 1
  echo "$pid"
}

# Polls a command every $poll s until it succeeds or the seconds run out.
poll=0.2
wait_until() {
  local seconds=$1; shift
  local end=$(( ${EPOCHREALTIME/./} + seconds * 1000000 ))
  until "$@"; do
    [ "${EPOCHREALTIME/./}" -lt "$end" ] || return 1
    sleep "$poll"
  done
}
gone() { ! kill -0 "$1" 2>/dev/null; }

cleanup() {
  [ "$cleaned" -eq 0 ] || return 0
  cleaned=1
  set +e
  trap - ERR
  trap '' INT TERM HUP
  echo "Cleaning up:"
  local pid
  pid=$(running_daemon) || pid=$daemon_pid
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    # As an administrator would: SIGTERM to the daemons of the enabled users.
    "$ctl" stopall 2>>"$work/ctl.log"
    if ! wait_until 10 gone "$pid"; then
      [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$daemon_program" ] && kill -KILL "$pid"
      wait_until 5 gone "$pid"
    fi
    echo "  stopped the daemon (pid $pid)"
  fi
  if [ -n "$fake_pid" ]; then
    kill "$fake_pid" 2>/dev/null
    wait "$fake_pid" 2>/dev/null
    echo "  stopped the fake Google server"
  fi
  local i
  for (( i = ${#aside[@]} - 1; i >= 0; i-- )); do
    rm -rf "${aside[i]}"
    mv "${aside_in[i]}" "${aside[i]}"
  done
  for (( i = ${#created[@]} - 1; i >= 0; i-- )); do rm -rf "${created[i]}"; done
  rm -rf "$work"
  echo "  removed the installation's programs and lists and the user's files; put back what was there"
}
trap cleanup EXIT
set -E
trap 'echo "try_it: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
trap 'echo; echo "Interrupted."; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Creates a folder (with parents) and notes what did not exist before.
make_dir() {
  local dir=$1 missing=()
  while [ ! -e "$dir" ]; do missing+=("$dir"); dir=$(dirname "$dir"); done
  local i
  for (( i = ${#missing[@]} - 1; i >= 0; i-- )); do
    mkdir -m 0755 "${missing[i]}"
    created+=("${missing[i]}")
  done
}

# Makes way for a folder of this run's own: an existing one is moved into $work and put back at
# the end, a missing one is removed at the end. The caller creates the new folder.
make_way() {
  if [ -e "$1" ]; then
    local saved="$work/saved.${#aside[@]}"
    mv "$1" "$saved"
    aside+=("$1") aside_in+=("$saved")
  else
    created+=("$1")
  fi
}

# Runs a command as the test user.
as_user() { setpriv --reuid="$uid" --regid="$gid" --init-groups -- "$@"; }

# The fake's control interface (and the consent page, as a browser would follow it).
fake() {
  "$python" - "$fake_url" "$@" <<'EOF'
import base64, hashlib, json, sys, urllib.parse, urllib.request
base, cmd, args = sys.argv[1], sys.argv[2], sys.argv[3:]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with opener.open(req, timeout=30) as reply:
        return reply.read().decode()
if cmd == "consent":
    # The consent page answers at once with a redirect to the relay page, which shows the code.
    client_id, redirect_uri, scope = args
    query = urllib.parse.urlencode({"prompt": "consent", "access_type": "offline",
                                    "response_type": "code", "client_id": client_id,
                                    "scope": scope, "redirect_uri": redirect_uri})
    text = call("GET", "/o/oauth2/v2/auth?" + query)
    print(text.strip().split("=", 1)[1])
elif cmd == "seed":
    name, path, mtime = args
    with open(path, "rb") as f:
        content = f.read()
    call("POST", "/_control/items", {"name": name, "parent": "root", "modifiedTime": int(mtime),
                                     "content_b64": base64.b64encode(content).decode()})
elif cmd == "tree":
    # Every live item as "<sha256 or folder> <path below My Drive>".
    answer = json.loads(call("GET", "/_control/items"))
    items = {i["id"]: i for i in answer["items"]}
    def path_of(item, depth=0):
        parents = item.get("parents") or []
        if not parents or depth > 64:
            return None
        if parents[0] == answer["root_id"]:
            return "/" + item["name"]
        parent = items.get(parents[0])
        above = path_of(parent, depth + 1) if parent else None
        return above and above + "/" + item["name"]
    for item in items.values():
        path = path_of(item)
        if path is None or item.get("trashed"):
            continue
        if "content_b64" in item:
            print(hashlib.sha256(base64.b64decode(item["content_b64"])).hexdigest(), path)
        else:
            print("folder", path)
elif cmd == "refuse-uploads":
    for endpoint in ("upload.resumable", "upload.multipart", "files.create"):
        call("POST", "/_control/inject", {
            "endpoint": endpoint, "status": 403, "count": 1000000,
            "error": {"message": "The user's Drive storage quota has been exceeded.",
                      "reason": "storageQuotaExceeded", "domain": "usageLimits"}})
else:
    sys.exit("unknown command " + cmd)
EOF
}

# ---- The installation, the fake Google server and the user ---------------------------------

echo "Try it: a sync round trip between a test user's folder and the fake Google Drive."
echo "About 2 minutes: local files go up once they have been still for 10 s, and the daemon"
echo "reads the Drive's changes every 2 minutes. Everything must cross within $kDeadline s."

make_dir "$(dirname "$app")"
# The programs make the platform's folders of named locks when they first take one.
[ -e "$platform" ] || created+=("$platform")
[ -e "$lock_dir" ] || created+=("$lock_dir")
[ -e "$app" ] || created+=("$app")
make_way "$app/bin"
make_way "$app/etc"
cmake --install "$kBuild" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; die "cmake --install $kBuild failed"; }
say "installed the programs into $app (cmake --install $kBuild): bin/, and etc/ with an empty user list"

"$python" tests/support/fake_google.py --parent-pid $$ --max-lifetime 1800 --no-stdin-watch \
  >"$work/fake.out" 2>"$work/fake.err" &
fake_pid=$!
port_known() { grep -q '^PORT [0-9]' "$work/fake.out"; }
wait_until 20 port_known || { cat "$work/fake.err" >&2; die "the fake Google server did not start"; }
fake_url="http://127.0.0.1:$(sed -n 's/^PORT //p' "$work/fake.out")"
say "fake Google server listening at $fake_url"

# The fake's own client settings; every Google address points at it.
readonly kClientId=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com
readonly kScope=https://www.googleapis.com/auth/drive
cat >"$app/etc/google_api.json" <<EOF
{
  "client_id": "$kClientId",
  "client_secret": "FAKE-secret_0123456789abc",
  "scope": "$kScope",
  "redirect_uri": "$fake_url/relay",
  "auth_url": "$fake_url/o/oauth2/v2/auth",
  "token_url": "$fake_url/o/oauth2/token",
  "drive_url": "$fake_url/drive/v3/",
  "upload_url": "$fake_url/upload/drive/v3/files",
  "drive_web_url": "$fake_url/",
  "docs_url": "$fake_url"
}
EOF
chmod 0644 "$app/etc/google_api.json"
say "wrote $app/etc/google_api.json pointing at the fake"
if [ "$refuse_uploads" -eq 1 ]; then
  fake refuse-uploads
  say "the fake Drive now refuses every upload (403 storageQuotaExceeded)"
fi

# The user's home and sync folder (the web page's first settings save would create the latter).
make_dir "$homes"
make_way "$home"
mkdir -m 0755 "$home"
chown "$uid:$gid" "$home"
as_user mkdir -m 0755 "$sync_root"
say "sync folder $sync_root (the default: GoogleDrive in the user's Home share)"

# ---- Sign in, enable, start ------------------------------------------------------------------

code=$(fake consent "$kClientId" "$fake_url/relay" "$kScope")
"$ctl" login "$kUser" "$code" 2>>"$work/ctl.log" || die "tarnwell_gd_ctl login $kUser $code failed"
say "signed in: tarnwell_gd_ctl login $kUser $code"
"$ctl" enable "$kUser" 2>>"$work/ctl.log" || die "tarnwell_gd_ctl enable $kUser failed"
say "enabled: tarnwell_gd_ctl enable $kUser"
"$ctl" startall 2>>"$work/ctl.log" || die "tarnwell_gd_ctl startall failed"
started() { daemon_pid=$(running_daemon); }
wait_until 10 started || die "the daemon did not start; the control command said:
$(cat "$work/ctl.log")"
say "started the daemon: tarnwell_gd_ctl startall (start-stop-daemon, pid $daemon_pid, as $kUser)"
answers() { "$ctl" status "$kUser" get_status >/dev/null 2>&1; }
wait_until 30 answers || die "the daemon does not answer on its status socket; its log:
$(tail -n 20 "$conf/log.txt" 2>/dev/null)"
say "the daemon answers: tarnwell_gd_ctl status $kUser get_status"

# ---- Files on both sides -----------------------------------------------------------------------

names=() kinds=() placed=() crossed=() sums=()
# Notes an item that is to cross: kind up|down, its path below the sync folder, its content hash.
expect() {
  kinds+=("$1") names+=("$2") sums+=("$3") placed+=("${EPOCHREALTIME/./}") crossed+=("")
}
put_local() {
  local rel=$1 src=$2
  as_user cp "$src" "$sync_root/$rel"
  expect up "$rel" "$(sha256sum <"$src" | cut -d' ' -f1)"
}
printf 'Shopping list\n- milk\n- bread\n' >"$work/notes.txt"
head -c $(( 5 * 1024 * 1024 )) /dev/urandom >"$work/video.bin"
printf 'Plan for the week\n' >"$work/plan.txt"
printf 'Written on the Drive\n' >"$work/from-drive.txt"
chmod 0644 "$work"/*.txt "$work/video.bin"
chmod 0755 "$work"

put_local notes.txt "$work/notes.txt"
put_local video.bin "$work/video.bin"
as_user mkdir -m 0755 "$sync_root/Projects"
expect up Projects/ folder
put_local Projects/plan.txt "$work/plan.txt"
fake seed from-drive.txt "$work/from-drive.txt" "$(date +%s)"
expect down from-drive.txt "$(sha256sum <"$work/from-drive.txt" | cut -d' ' -f1)"
say "put notes.txt, video.bin (5 MiB), Projects/ and Projects/plan.txt in the sync folder, from-drive.txt on the Drive"

# ---- Wait until each has crossed -----------------------------------------------------------

# True when item i is on the other side with the same content (the Drive listing in $tree).
has_crossed() {
  local i=$1 rel=${names[$1]}
  if [ "${kinds[i]}" = down ]; then
    [ -f "$sync_root/$rel" ] && [ "$(sha256sum <"$sync_root/$rel" | cut -d' ' -f1)" = "${sums[i]}" ]
  else
    grep -qxF "${sums[i]} /${rel%/}" <<<"$tree"
  fi
}
all_crossed() {
  local i left=0 want_tree=0
  for i in "${!names[@]}"; do
    [ -n "${crossed[i]}" ] || [ "${kinds[i]}" = down ] || want_tree=1
  done
  tree=""
  [ "$want_tree" -eq 0 ] || tree=$(fake tree) || tree=""
  for i in "${!names[@]}"; do
    [ -z "${crossed[i]}" ] || continue
    if has_crossed "$i"; then crossed[i]=${EPOCHREALTIME/./}; else left=1; fi
  done
  [ "$left" -eq 1 ] || return 0
  # No use waiting when one of them has ended.
  if gone "$daemon_pid"; then stop_reason="the daemon (pid $daemon_pid) ended"; return 0; fi
  if gone "$fake_pid"; then stop_reason="the fake Google server ended"; return 0; fi
  return 1
}
echo "Waiting for each to cross (deadline $kDeadline s) ..."
t_wait=${EPOCHREALTIME/./}
stop_reason=""
poll=0.5 wait_until "$kDeadline" all_crossed || stop_reason="not crossed within $kDeadline s"
t_done=${EPOCHREALTIME/./}

missing=()
for i in "${!names[@]}"; do
  if [ "${kinds[i]}" = up ]; then arrow="NAS -> Drive"; else arrow="Drive -> NAS"; fi
  if [ -n "${crossed[i]}" ]; then
    printf '  %-18s %s  in %5s s\n' "${names[i]}" "$arrow" "$(seconds "${placed[i]}" "${crossed[i]}")"
  else
    printf '  %-18s %s  DID NOT CROSS\n' "${names[i]}" "$arrow"
    missing+=("${names[i]}")
  fi
done

echo "Daemon status (tarnwell_gd_ctl status $kUser get_status):"
if [ -z "$stop_reason" ]; then
  # The last transfers may still be recording their state: give it a moment to say "Idle".
  idle() { "$ctl" status "$kUser" get_status 2>/dev/null | grep -q '"type": *"Idle"'; }
  wait_until 30 idle || true
fi
"$ctl" status "$kUser" get_status 2>/dev/null | sed 's/^/  /' || echo "  (no answer)"

if [ -z "$stop_reason" ]; then
  echo "All ${#names[@]} crossed, the last one $(seconds "$t_wait" "$t_done") s after they were put in place."
  exit 0
fi
echo "Errors the daemon records (tarnwell_gd_ctl status $kUser get_error):"
"$ctl" status "$kUser" get_error 2>/dev/null | sed 's/^/  /' || echo "  (no answer)"
echo "Last lines of the daemon's log ($conf/log.txt):"
tail -n 15 "$conf/log.txt" 2>/dev/null | sed 's/^/  /'
echo "try_it: FAILED: $stop_reason; did not cross: ${missing[*]}" >&2
exit 1

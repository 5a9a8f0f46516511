#!/usr/bin/env bash
# Pictures of the desktop window: starts velquist-screenshots under Xvfb on a fresh demo data folder and
# saves a PNG of each page (at 1280 x 800 and maximised), of both ranking pages in the middle of
# a run against the search stand-in, of the natural page after a run of one result page, of a
# run whose check failed with the message that ends it, of the competitor page and of a
# keyword's kept result page (the picture tool feeds both fixed demo data), and of each small
# dialog into build/screenshots/. Builds
# the picture tool, the command line and the stand-in first when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELQUIST_BUILD_DIR:-build}
root=$(pwd)
shots="$root/$build/screenshots"
data="$root/$build/screenshot-data"

if [ ! -x "$build/tools/velquist-screenshots" ] || [ ! -x "$build/cli/velquist" ] ||
   [ ! -x "$build/tools/velquist-search-standin" ] || [ ! -x "$build/tools/velquist-connect-proxy" ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" --target velquist-screenshots velquist velquist-search-standin \
    velquist-connect-proxy
fi

rm -rf "$data" "$shots"
mkdir -p "$data" "$shots"
v() { "$build/cli/velquist" --data-dir "$data" --ua-host 127.0.0.1:9 "$@" >/dev/null; }
v sites add www.velquist-demo.com
v sites add shop.example-flowers.cn
printf '%s\n' 鲜花速递 办公家具 "玫瑰花 批发" "velquist demo" "wedding flowers" | v keywords add -
v keywords add --paid --plan 春季推广 --unit 鲜花 鲜花速递 "玫瑰花 批发"
v keywords add --paid --plan 春季推广 --unit 家具 办公家具
# The settings page's schedule panel reads a unit folder of the pictures' own, never the user's.
export XDG_CONFIG_HOME="$data/config"
# No systemctl on PATH here: the units are written, no user manager is asked to take them.
PATH=/nonexistent v schedule set natural --daily 08:30 --notify 2>/dev/null
PATH=/nonexistent v schedule set paid --weekly mon 09:00 --plan 春季推广 2>/dev/null
# The settings page's alerts panel shows a mail set up. Its server is a closed port on this
# machine: the alerts of the pictures' runs go nowhere.
v notify set --smtp smtp://127.0.0.1:2525 --from velquist@example.com \
  --to me@example.com,team@example.com --user me --password-stdin --min-move 3 <<<'secret'

# The stand-in answers the runs of the pictures: two keywords at once, the others slowly, so
# each picture shows ranks that have arrived next to keywords still being queried. The first two
# keywords move from the pictures' first pair of runs (natural, paid) to the second, so the
# second natural picture shows the change marks. The one-page run after them no longer reaches
# 办公家具's site, ranked on page 3 the run before: it shows "不在前1页", no loss. "开业花篮" always
# gets the verification page: the tool adds it at the end for the picture of a failed run's end
# message.
cat >"$data/world.json" <<'WORLD'
{
  "planted_sites": ["www.velquist-demo.com", "shop.example-flowers.cn"],
  "keywords": {
    "鲜花速递": {"pages": [["a.example.com", "www.velquist-demo.com/flowers", "shop.example-flowers.cn/"]],
                 "ads": {"top": ["www.velquist-demo.com"], "right": ["b.example.com", "shop.example-flowers.cn"]},
                 "later_checks": [{}, {"pages": [["www.velquist-demo.com/flowers", "a.example.com", "b.example.com",
                                                  "c.example.com", "shop.example-flowers.cn/"]]}, {}]},
    "办公家具": {"pages": [10, ["c.example.com", "www.velquist-demo.com/office"]],
                 "ads": {"right": ["shop.example-flowers.cn"]},
                 "later_checks": [{}, {"pages": [10, 10, ["c.example.com", "d.example.com", "www.velquist-demo.com/office"]]}, {}]},
    "玫瑰花 批发": {"pages": [["d.example.com"]], "delay_ms": 4000},
    "velquist demo": {"pages": [["e.example.com"]], "delay_ms": 4000},
    "wedding flowers": {"pages": [["f.example.com"]], "delay_ms": 4000},
    "开业花篮": {"verify": true}
  }
}
WORLD
# The stand-in's certificate is checked like any other: the window trusts its authority through
# VELQUIST_CA_FILE.
"$build/tools/velquist-search-standin" --port 0 --world "$data/world.json" --lifetime 600 \
  --port-file "$data/standin.port" --ca-file "$data/standin-ca.pem" >"$data/standin.log" 2>&1 &
standin=$!
trap 'kill $standin 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$data/standin.port" ] && break; sleep 0.1; done
port=$(cat "$data/standin.port")
# The pictures' runs go through a loopback proxy, so the settings page shows a proxy list at work.
"$build/tools/velquist-connect-proxy" --route "127.0.0.1=$port" --lifetime 600 \
  --port-file "$data/proxy.port" >"$data/proxy.log" 2>&1 &
proxy=$!
trap 'kill $standin $proxy 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$data/proxy.port" ] && break; sleep 0.1; done
v proxies add "http://demo:secret@127.0.0.1:$(cat "$data/proxy.port")"

# A private X display; the screen is larger than 1280 x 800 so both sizes can be shown.
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$data/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb $standin $proxy 2>/dev/null || true; rm -rf "$XDG_RUNTIME_DIR"' EXIT
for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

# The window looks for its skins in the current folder, as it does when installed.
(cd "$build/app" && DISPLAY=$display QT_QPA_PLATFORM=xcb \
  VELQUIST_SEARCH_HOST="127.0.0.1:$port" VELQUIST_UA_HOST=127.0.0.1:9 \
  VELQUIST_CA_FILE="$data/standin-ca.pem" \
  ../tools/velquist-screenshots --data-dir "$data" --out "$shots")
echo "screenshots in $shots:"
ls "$shots"

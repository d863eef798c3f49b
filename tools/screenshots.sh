#!/usr/bin/env bash
# Takes the README's screenshots from the real station and reader panel on a virtual X display:
# docs/login.png, docs/card-form.png (a card just issued), docs/record-browser.png (the cash desk
# on today), docs/cash-desk.png (the last seven days with their chart) and docs/reader-panel.png. Builds first; the station runs in place in a temporary folder, so
# build/bin keeps its own settings and records. The clicks are window positions of the forms:
# after moving a button in a form, move it here too.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${SCREENSHOTS_ON_XVFB:-}" ]; then
    source tools/setup.sh
    build_station build
    exec env SCREENSHOTS_ON_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24" "$0"
fi

out=$PWD/docs
# Window positions in the cash desk.
DESK_FROM_X=${DESK_FROM_X:-400}
DESK_FROM_Y=${DESK_FROM_Y:-35}
DESK_SEARCH_X=${DESK_SEARCH_X:-50}
DESK_SEARCH_Y=${DESK_SEARCH_Y:-71}
bin=$PWD/build/bin
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

station=$work/station
mkdir -p "$station" "$out"
cp "$bin/cardstation" "$bin/setpassword" "$bin/installation.ini" "$station/"
printf '[General]\noperator_key=screenshot-seed\noperator_id=DEMO01\n[records]\nstation=一号柜台\n' \
    >"$station/userconfig.ini"
printf 'screenshot-pw\n' | "$station/setpassword" admin >/dev/null 2>&1
printf '[port]\nname=%s\nbaud=9600\n' "$work/reader-port" >"$station/windowstate.ini"
echo 'place 1A2B3C4D' >"$work/place"


# The first visible window of that title, once it has had a moment to lay itself out.
window() {
    local id
    id=$(timeout 20 xdotool search --sync --onlyvisible --name "^$1\$" | head -1)
    [ -n "$id" ] || { echo "screenshots: no window \"$1\"" >&2; exit 1; }
    sleep 1
    echo "$id"
}
# Without a window manager windows overlap as they were mapped: bring the target to the top first.
click() {
    xdotool windowraise "$1"
    sleep 0.2
    xdotool mousemove --window "$1" "$2" "$3" click 1
    sleep 0.3
}
# No window manager gives the focus on a click: the window is given it by hand first.
type_into() {
    xdotool windowfocus --sync "$1"
    click "$1" "$2" "$3"
    xdotool type --delay 30 "$4"
}
shoot() {
    xdotool windowraise "$1"
    sleep 0.5
    import -window "$1" "$out/$2"
    echo "docs/$2"
}
# The station's own log (log.txt) shows when a step is done.
wait_for_log() {
    local i
    for i in $(seq 150); do
        grep -q "$1" "$station/log.txt" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "screenshots: the station never logged \"$1\"" >&2
    exit 1
}

"$bin/readersim" --panel --link "$work/reader-port" --script "$work/place" >/dev/null 2>&1 &
pids+=($!)
panel=$(window 读卡器模拟器)
(cd "$station" && exec ./cardstation) >/dev/null 2>&1 &
pids+=($!)

login=$(window 登陆)
type_into "$login" 430 212 screenshot-pw
shoot "$login" login.png
click "$login" 385 320

main=$(window 充电桩发卡器)
click "$main" 222 218 # 打开串口, on the remembered port
wait_for_log "reader-port:9600"
sleep 2 # the new card is read
type_into "$main" 552 155 88000123
type_into "$main" 552 199 100.00
type_into "$main" 224 243 张三
type_into "$main" 552 243 13800138000
type_into "$main" 224 287 110101199003071234
click "$main" 61 422 # 发卡
wait_for_log "插入记录"
sleep 2 # the card is read back
shoot "$main" card-form.png

# Six earlier days of takings at a second counter, so the chart has days to show.
now=$(date +%s)
sql=""
for day in 1 2 3 4 5 6; do
    stamp=$((now - day * 86400))
    opt_time=$(date -d "@$stamp" '+%Y/%-m/%-d %H:%M')
    recharge=$(((day * 3701) % 20000 + 5000))
    sql+="insert into Record(phyId,cardId,userName,CardType,money,CreateTime,phone,idNum,usePaswd,paswd,"
    sql+="optType,pararm,optTime,station,account,optStamp) values('5A6B7C0$day','8800020$day','李四',17,"
    sql+="$recharge,'','','',0,'',2,'$recharge','$opt_time','二号柜台','guest',$stamp);"
    sql+="insert into Record(phyId,cardId,userName,CardType,money,CreateTime,phone,idNum,usePaswd,paswd,"
    sql+="optType,pararm,optTime,station,account,optStamp) values('5A6B7C0$day','8800020$day','李四',17,"
    sql+="$((recharge - 1250)),'','','',0,'',3,'-1250','$opt_time','二号柜台','guest',$((stamp + 600)));"
done
sqlite3 "$station/db/database.db" "$sql"

click "$main" 136 55 # 查看发卡记录
desk=$(window 卡操作记录)
shoot "$desk" record-browser.png
xdotool windowfocus --sync "$desk"
click "$desk" "$DESK_FROM_X" "$DESK_FROM_Y" # 日期's first field, on its year
xdotool key Tab Tab # to its day
for _ in 1 2 3 4 5 6; do xdotool key Down; sleep 0.1; done
click "$desk" "$DESK_SEARCH_X" "$DESK_SEARCH_Y" # 搜索
sleep 2
shoot "$desk" cash-desk.png
shoot "$panel" reader-panel.png

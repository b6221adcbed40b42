#!/usr/bin/env bash
# The daily road on the bundled offline sample (demo/sample: six A-shares with
# synthetic prices), served by the local fake upstream instead of the real
# Sina hosts. Every document a step prints is kept under demo/out/.
set -euo pipefail

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin="$build/bin"
out="$here/out"

rm -rf "$out"
mkdir -p "$out"

# The fake upstream answers every outside request from demo/sample/upstream:
# scenario.json for the market data, one more scenario file per program that
# has its own outside sources.
scenarios=()
for f in "$here"/sample/upstream/*.json; do scenarios+=(--scenario "$f"); done
"$build/test-bin/fake_upstream" "${scenarios[@]}" \
  --log "$out/upstream-requests.jsonl" </dev/null >"$out/upstream.port" &
fake_pid=$!
service_pid=""
stop_service() {
  [ -n "$service_pid" ] || return 0
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  echo "stopped kestrane_service (pid $service_pid)"
  service_pid=""
}
trap 'stop_service >/dev/null; kill "$fake_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$out/upstream.port" ] && break
  sleep 0.05
done
port=$(head -n 1 "$out/upstream.port")
[ -n "$port" ] || { echo "demo: the fake upstream did not start"; exit 1; }
export KESTRANE_UPSTREAM="http://127.0.0.1:$port"

# The progress lines a long run prints before its document ("enrichment
# progress imported=2 selected=6 failures=0"): shown on the terminal as they
# come, below the step's name.
progress_line='^[a-z][a-z ]* (progress|waiting) [a-z_]+='
show_progress() {
  local line shown=0
  while IFS= read -r line; do
    [[ $line =~ $progress_line ]] || continue
    ((shown)) || echo
    shown=1
    echo "    $line"
  done
  ((shown == 0)) || printf '%-28s' ''
}
# Whole seconds since a start read from EPOCHREALTIME, and a number of seconds
# as "12 s" or "3 min 48 s".
seconds_since() { echo $(((${EPOCHREALTIME//[!0-9]/} - ${1//[!0-9]/} + 500000) / 1000000)); }
duration() {
  if (($1 >= 60)); then printf '%d min %d s' $(($1 / 60)) $(($1 % 60)); else printf '%d s' "$1"; fi
}
# A step's output goes to demo/out/<name>.json, or to demo/out/<name> when the
# name carries its own extension. A program's progress lines also reach the
# terminal as they come; a shell function (the service's start and stop) runs
# in this shell, whose variables it sets. A step of two seconds or more says
# how long it took.
step() {
  local name=$1
  shift
  local file=$name started=$EPOCHREALTIME status=0
  [[ $name == *.* ]] || file=$name.json
  printf '%-28s' "${name%.*}"
  if declare -F "$1" >/dev/null; then
    "$@" >"$out/$file" || status=$?
  else
    "$@" | tee "$out/$file" | show_progress || status=$?
  fi
  if ((status == 0)); then
    local seconds
    seconds=$(seconds_since "$started")
    if ((seconds >= 2)); then
      echo "ok  -> demo/out/$file ($(duration "$seconds"))"
    else
      echo "ok  -> demo/out/$file"
    fi
  else
    echo "FAILED (output in demo/out/$file)"
    cat "$out/$file"
    exit 1
  fi
}

db="$out/market.sqlite"

snapshot="$out/03-sina-snapshot.json"
symbols=bj830799,sh600000,sh600519,sh688981,sz000001,sz300750

demo_started=$EPOCHREALTIME
echo "Kestrane demo: the daily road on the offline sample"
echo "About five minutes: the programs keep the providers' real request pacing (at most 30 requests a minute"
echo "for Sina) against the local fake upstream, and the enrichment import alone takes almost four."
# The store, then the universe and the day of the saved spot snapshot.
step 01-init                "$bin/kestrane_market_store" init "$db"
step 02-status-empty        "$bin/kestrane_market_store" status "$db"
step 03-sina-snapshot       "$bin/kestrane_sina" 20241220 600
step 04-ingest-universe     "$bin/kestrane_market_store" ingest-sina-universe "$db" "$snapshot"
step 05-ingest-snapshot     "$bin/kestrane_market_store" ingest-sina-snapshot "$db" "$snapshot"
# The next session from aggregate quotes, under the store's request lease.
step 06-plan-sina           "$bin/kestrane_market_store" plan-sina "$db" 2024-12-23
step 07-sync-sina           "$bin/kestrane_market_store" sync-sina "$db" 2024-12-23 600
# Per-symbol daily history into raw files and revisioned bars.
step 08-bootstrap-history   "$bin/kestrane_market_store" bootstrap-sina-history "$db" "$out/raw/daily" 2024-12-23 122 600
step 09-status              "$bin/kestrane_market_store" status "$db"
# The market-data tools.
step 10-sina-aggregate      "$bin/kestrane_sina" aggregate "$symbols" 600
step 11-sina-history        "$bin/kestrane_sina" history sh600519 122 600
step 12-price-shortlist     "$bin/kestrane_price_shortlist" "$db" sina-finance-permissioned 3
digest="sha256:$(head -c -1 "$snapshot" | sha256sum | cut -d' ' -f1)"
retrieved=$(sed -n 's/.*"retrieved_at_unix_ms":"\([0-9]*\)".*/\1/p' "$snapshot")
spot_page="https://vip.stock.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodeData?page=1&num=100&sort=symbol&asc=1&node=hs_a&symbol=&_s_r_a=page"
step 13-evidence-record     "$bin/kestrane_evidence_store" record "$db" sina-finance-permissioned spot-snapshot \
  security-master sh600519 2024-12-20 "$retrieved" "$spot_page" "$snapshot" "$digest" observed complete \
  "permissioned spot snapshot of 2024-12-20, operator-attested" "demo snapshot recorded"
step 14-evidence-coverage   "$bin/kestrane_evidence_store" coverage "$db" sina-finance-permissioned spot-snapshot security-master
step 15-evidence-cursor     "$bin/kestrane_evidence_store" cursor "$db" sina-finance-permissioned spot-snapshot sh600519
# The pack tool, as the host application runs it.
step 20-technical-alert     "$bin/kestrane_tool" <"$here/tool/technical-alert.json"
step 21-systematic-run      "$bin/kestrane_tool" <"$here/tool/systematic-run.json"
# One symbol's corporate actions: five paced pages (at least ten seconds).
step 30-sina-actions        "$bin/kestrane_sina_actions" fetch sh600519 30
# One symbol's fundamentals evidence: four report datasets and its valuation,
# five paced requests (at least ten seconds).
step 31-sina-fundamentals   "$bin/kestrane_sina_fundamentals" all sh600519
# Next-session accessibility evidence of the sample's symbols: their exchange
# nodes' market-centre rows and one quote-list batch, at the provider's 30
# requests a minute (a 2 s pause before each of the four requests).
IFS=, read -ra symbol_list <<<"$symbols"
step 32-sina-accessibility  "$bin/kestrane_sina_accessibility" batch 2024-12-23 40 30 "${symbol_list[@]}"
# One company's announcement index and its news under the seven category
# probes: eight paced requests (at least sixteen seconds).
step 33-sina-disclosures    "$bin/kestrane_sina_disclosures" bundle 600000 2024-10-01 2024-12-23

# The enrichment import of the sample's candidates: history ready through the
# sync day, the six symbols ranked by the price gate, one accessibility batch,
# then each candidate's fundamentals, corporate actions and disclosures, every
# kept file committed to the evidence ledger. 112 paced requests at 30 a
# minute: almost four minutes. The rerun finds every file kept and sends none.
enrichment="$out/enrichment"
step 40-enrichment-import.txt "$bin/kestrane_sina_enrichment_import" "$db" "$enrichment" 2024-12-23 6 \
  2024-10-01 2024-12-23
sent_before_rerun=$(wc -l <"$out/upstream-requests.jsonl")
step 41-enrichment-rerun.txt "$bin/kestrane_sina_enrichment_import" "$db" "$enrichment" 2024-12-23 6 \
  2024-10-01 2024-12-23
sent_by_rerun=$(($(wc -l <"$out/upstream-requests.jsonl") - sent_before_rerun))

# Market-regime evidence for the regime root: breadth from the saved spot
# snapshot (no request), the three broad-market index proxies, one industry
# node, and the import bundle of every regime input with the first five
# industries of the catalog, under the store's shared request lease. Paced at
# 30 requests a minute: fourteen requests, at least 28 seconds.
regime="$out/regime"
mkdir -p "$regime"
step 50-sina-regime-breadth  "$bin/kestrane_sina_regime" breadth-snapshot 2024-12-20 "$snapshot"
step 51-sina-regime-broad    "$bin/kestrane_sina_regime" broad 2024-12-23
step 52-sina-regime-industry "$bin/kestrane_sina_regime" industry 2024-12-23 sw1_480000 银行
step 53-sina-regime-import   env KESTRANE_MARKET_DB="$db" "$bin/kestrane_sina_regime" import 2024-12-23 5 1
cp "$out/50-sina-regime-breadth.json" "$regime/breadth.json"
cp "$out/51-sina-regime-broad.json" "$regime/broad-market.json"

# CSI regime evidence for the sync day: the CSI All Share benchmark (saved in
# the regime root as benchmark.json), breadth of the spot page, and the bundle
# of both with the eleven CSI industry indices relative to the benchmark.
step 55-regime-benchmark    "$bin/kestrane_regime" benchmark 2024-12-23 65 600
cp "$out/55-regime-benchmark.json" "$regime/benchmark.json"
step 56-regime-breadth      "$bin/kestrane_regime" breadth 2024-12-23 600
step 57-regime-all          "$bin/kestrane_regime" all 2024-12-23 65 600

# Official disclosures of one sample company from CNInfo: its security
# resolution, one page of its announcement search (with the org id the
# resolution found), one reported-facts dataset and one announcement PDF.
step 60-cninfo-resolve      "$bin/kestrane_cninfo" resolve 600519 60
org_id=$(sed -n 's/.*"org_id":"\([A-Za-z0-9]*\)".*/\1/p' "$out/60-cninfo-resolve.json")
step 61-cninfo-search       "$bin/kestrane_cninfo" search 600519 "$org_id" 2024-01-01 2024-12-23 1 30 60
step 62-cninfo-facts        "$bin/kestrane_cninfo" facts 600519 main_indicators 60
step 63-cninfo-document     "$bin/kestrane_cninfo" document finalpage/2024-08-08/1221834567.PDF 1723075200000 60
# A backfill of the same company's official evidence (index, all seven facts
# datasets, up to three policy-tagged PDFs) into a backfill root, committed to
# the store's ledger; then a rerun, which finds the index, facts and documents
# whole and committed and asks only for the company identity again.
cohort="$here/sample/cninfo-backfill/cohort.json"
step 64-cninfo-backfill     "$bin/kestrane_cninfo_backfill" "$db" "$cohort" "$out/cninfo" 2024-01-01 2024-12-23 60 10 3 all
step 65-cninfo-backfill-rerun "$bin/kestrane_cninfo_backfill" "$db" "$cohort" "$out/cninfo" 2024-01-01 2024-12-23 60 10 3 all
# Official exchange evidence of one SSE and one SZSE company: listing, ST and
# delisting-warning names, the suspension list and supervision measures, from
# the exchanges' query and report interfaces (four and two requests).
step 66-exchange-sse        "$bin/kestrane_exchange_evidence" sse 600000 2024-12-23
step 67-exchange-szse       "$bin/kestrane_exchange_evidence" szse 000001 2024-12-23

# The policy filter over the import's shortlist and enrichment root, and the
# regime root; the regime files no step has saved yet are the committed sample
# under demo/sample/policy-filter.
cp -n "$here/sample/policy-filter/regime/"*.json "$regime/"
step 70-policy-filter       "$bin/kestrane_policy_filter" "$db" "$enrichment/price-shortlist.json" "$enrichment" \
  2024-12-23 "$regime" 2024-12-16

# Cohort parameter learning. The sample store holds about 120 sessions a
# symbol, fewer than the learning programs need (600 and 700), so a second
# store is prepared from its universe: 900 weekdays of seeded synthetic history
# per symbol ending on its latest session, and an actions root whose bundles
# carry adjustment events.
learning="$out/learning"
"$build/test-bin/learning_cohort_seed" "$db" "$learning/market.sqlite" "$learning/actions" 900 2026 \
  >"$out/learning-cohort.json" || { cat "$out/learning-cohort.json"; exit 1; }
step 80-candidate-learning  "$bin/kestrane_candidate_learning" "$learning/market.sqlite" \
  "$here/learning/cohort-selection.json" "$learning/actions"
step 81-post-filter-rl      "$bin/kestrane_post_filter_rl" "$learning/market.sqlite" \
  "$here/learning/cohort-selection.json" "$learning/actions" "$here/learning/criteria-catalog.json" \
  "$here/learning/tuning-start.json" 2024-12-24

# The local research service on a free loopback port, with its own workspace
# and record book under demo/out/service and the stand-in for the host's pack
# workflow runner; asked over a plain socket, then stopped by its process id.
service_dir="$out/service"
mkdir -p "$service_dir"
printf '{"contract":"harrowick.invocation-policy.v1","pack_id":"kestrane","modes":["fixture"]}\n' \
  >"$service_dir/harrowick-invocation-policy.json"
start_service() {
  local attempt
  for attempt in 1 2 3 4 5 6 7 8; do
    service_port=$((20000 + RANDOM % 40000))
    "$bin/kestrane_service" --port "$service_port" --workspace-root "$service_dir/workspace" \
      --book-root "$service_dir/book" --pack-root "$root/tolvane" \
      --harrowick-runner "$root/tests/stand_in_runner/pack_workflow_runner" \
      --invocation-policy "$service_dir/harrowick-invocation-policy.json" </dev/null >"$service_dir/service.out" &
    service_pid=$!
    for _ in $(seq 1 100); do
      [ -s "$service_dir/service.out" ] && break
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.05
    done
    if grep -q '^Kestrane native service: ' "$service_dir/service.out"; then
      head -n 1 "$service_dir/service.out"
      return 0
    fi
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
    grep -q 'Address already in use' "$service_dir/service.out" || { cat "$service_dir/service.out"; return 1; }
  done
  return 1
}
# One request on its own connection: prints the body; fails unless the answer
# is 200.
http() {
  local method=$1 path=$2 body=${3:-} response length
  length=$(LC_ALL=C; printf '%s' "${#body}")
  exec 3<>"/dev/tcp/127.0.0.1/$service_port"
  printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: %s\r\n\r\n%s' \
    "$method" "$path" "$service_port" "$length" "$body" >&3
  response=$(cat <&3)
  exec 3<&-
  printf '%s\n' "${response#*$'\r\n\r\n'}"
  [[ $response == "HTTP/1.1 200 "* ]]
}
step 90-service-start.txt   start_service
step 91-service-health      http GET /api/health
step 92-service-page.html   http GET /apps/kestrane/daily
step 93-service-catalog     http GET /api/v1/catalog
run_body='{"workflow_id":"daily-a-share-ideas","idempotency_key":"demo-2026-07-24","requested_at":"2026-07-24T09:30:00+08:00","target_session":"2026-07-24","mode":"fixture","reviewer":"demo reviewer"}'
# A daily run through the stand-in runner, then the same request again, which
# the record book answers without starting the runner.
step 94-service-run         http POST /api/v1/runs "$run_body"
step 95-service-run-again   http POST /api/v1/runs "$run_body"
step 96-service-runs        http GET /api/v1/runs
step 99-service-stop.txt    stop_service

# A few lines of what the documents say (plain grep and sed: no JSON tool needed).
field() { grep -o "\"$1\": *[^,}]*" "$2" | head -n 1 | sed 's/^[^:]*: *//; s/"//g'; }
# The last occurrence: a record's own flag after those of the records it holds.
last_field() { grep -o "\"$1\": *[^,}]*" "$2" | tail -n 1 | sed 's/^[^:]*: *//; s/"//g'; }
symbols_of() { grep -o '"symbol": *"[a-z0-9]*"' | sed 's/"symbol": *"//; s/"//'; }
run="$out/21-systematic-run.json"
echo
echo "At a glance"
echo "  store: $(field cached_symbols "$out/09-status.json") securities," \
  "$(field daily_bar_revisions "$out/09-status.json") bar revisions," \
  "$(field earliest_session "$out/09-status.json") to $(field latest_session "$out/09-status.json")"
echo "  price shortlist (rank order): $(symbols_of <"$out/12-price-shortlist.json" | tr '\n' ' ')"
echo "  systematic run on the bundled tool input of $(field target_session "$here/tool/systematic-run.json")" \
  "($(grep -o '"security":{"symbol":"[a-z0-9]*"' "$run" | wc -l | tr -d ' ') symbols, not the sample's store):" \
  "regime $(grep -o '"regime":{"state":"[A-Za-z]*"' "$run" | sed 's/.*"state":"//; s/"//')," \
  "decision $(grep -o '"decision_class":"[^"]*"' "$run" | tail -n 1 | sed 's/.*:"//; s/"//')"
echo "    ranking of demo/tool/systematic-run.json (symbol composite):"
paste -d' ' <(grep -o '"security":{"symbol":"[a-z0-9]*"' "$run" | symbols_of) \
  <(grep -o '"composite":[-0-9.e+]*' "$run" | sed 's/"composite"://') | sed 's/^/      /'
echo "    watchlist: $(grep -o '"watchlist":\[[^]]*\]' "$run" | symbols_of | tr '\n' ' ')"
actions="$out/30-sina-actions.json"
echo "  corporate actions of sh600519: $(grep -o '"kind":"[a-z-]*"' "$actions" | wc -l | tr -d ' ') conflicts" \
  "between factor streams and ex-right dates; unavailable:" \
  "$(grep -o '"unavailable_categories":\[[^]]*\]' "$actions" | sed 's/.*\[//; s/\]//; s/"//g')"
fund="$out/31-sina-fundamentals.json"
number_of() { grep -o "\"$1\":[-0-9.e+]*" "$fund" | head -n 1 | sed 's/.*://' | awk '{printf "%.2f", $1}'; }
# An amount in yuan in a readable magnitude: 2931831252035.4 is "2.93 trillion
# yuan".
yuan() {
  awk -v amount="$1" 'BEGIN {
    size = amount < 0 ? -amount : amount
    if (size >= 1e12) printf "%.2f trillion yuan", amount / 1e12
    else if (size >= 1e9) printf "%.2f billion yuan", amount / 1e9
    else if (size >= 1e6) printf "%.2f million yuan", amount / 1e6
    else printf "%.0f yuan", amount }'
}
echo "  fundamentals sh600519: $(grep -o '"acquired_datasets":\[[^]]*\]' "$fund" | grep -o '"[a-z_]*"' | grep -vc acquired)" \
  "datasets to $(grep -o '"latest_source_effective_date":"[0-9]*"' "$fund" | head -n 1 | sed 's/.*:"//; s/"//');" \
  "on $(grep -o '"quote_effective_session":"[-0-9]*"' "$fund" | sed 's/.*:"//; s/"//')" \
  "circulating market cap $(yuan "$(number_of circulating_market_cap)"), P/E $(number_of price_earnings_ttm)," \
  "P/B $(number_of price_book)"
access="$out/32-sina-accessibility.json"
failures=$(grep -o '"acquisition_failures":\[[^]]*\]' "$access" | sed 's/^"acquisition_failures":\[//; s/\]$//')
echo "  accessibility for $(field requested_effective_at "$access"):" \
  "$(grep -o '"contract":"kestrane.sina-symbol-accessibility-evidence.v1"' "$access" | wc -l) symbols," \
  "$(grep -o '"value":"priced-and-active-in-snapshot"' "$access" | wc -l) priced and active in the snapshot," \
  "$(grep -o '"value":"candidate-[a-z]*-limit"' "$access" | wc -l) at a candidate daily limit," \
  "failed requests: ${failures:-none}"
disclosures="$out/33-sina-disclosures.json"
echo "  disclosures of 600000: $(grep -o '"announcement_id":' "$disclosures" | wc -l | tr -d ' ') announcements" \
  "in the window, $(grep -o '"literal_query_terms_present":true' "$disclosures" | wc -l | tr -d ' ') of" \
  "$(grep -o '"literal_query_terms_present":' "$disclosures" | wc -l | tr -d ' ') news hits with every search" \
  "term; pagination complete: $(grep -o '"pagination_complete":[a-z]*,"date_window_complete"' "$disclosures" |
    sed 's/"pagination_complete":\([a-z]*\),.*/\1/')"
import_summary="$out/40-enrichment-import.txt"
import_failures=$(awk '/^  "failures": \[$/ { inside = 1; next } inside && /^  \]/ { inside = 0 } inside { n++ }
  END { print n + 0 }' "$import_summary")
echo "  enrichment import: $(field imported "$import_summary") of $(field selected "$import_summary") candidates" \
  "imported, $import_failures failed;" \
  "$(find "$enrichment" -name '*.json' ! -name price-shortlist.json | wc -l | tr -d ' ') raw files and" \
  "$(sqlite3 "$db" "SELECT count(*) FROM evidence_artifact WHERE dataset LIKE 'sina-%'") ledger artifacts;" \
  "the rerun sent $sent_by_rerun requests"
breadth="$out/50-sina-regime-breadth.json"
import="$out/53-sina-regime-import.json"
echo "  regime: breadth of 2024-12-20 $(field advancing "$breadth") up, $(field declining "$breadth") down," \
  "$(field unchanged "$breadth") unchanged (complete: $(field component_complete "$breadth"));" \
  "broad market complete: $(last_field component_complete "$out/51-sina-regime-broad.json")"
echo "    import bundle: $(grep -o '"contract":"kestrane.sina-industry-evidence.v1"' "$import" | wc -l | tr -d ' ')" \
  "industries, $(grep -o '"industry_node":' "$import" | wc -l | tr -d ' ') stock mappings," \
  "regime inputs complete: $(field regime_inputs_complete "$import")," \
  "industry inputs complete: $(field industry_inputs_complete "$import")"
bundle="$out/57-regime-all.json"
echo "  CSI All Share on $(field source_effective_session "$out/55-regime-benchmark.json"):" \
  "close $(field current_close "$out/55-regime-benchmark.json")," \
  "60-session average $(field average_60d "$out/55-regime-benchmark.json" | awk '{printf "%.2f", $1}');" \
  "breadth $(field advancing "$out/56-regime-breadth.json") up, $(field declining "$out/56-regime-breadth.json") down"
echo "    regime bundle: $(grep -o '"contract":"kestrane.csi-industry-relative-evidence.v1"' "$bundle" | wc -l |
  tr -d ' ') industry indices, regime inputs complete: $(field regime_gate_inputs_complete "$bundle")," \
  "missing: $(grep -o '"missing_components":\[[^]]*\]}$' "$bundle" | sed 's/^"missing_components":\[//; s/\]}$//; s/"//g')"
resolved="$out/60-cninfo-resolve.json"
searched="$out/61-cninfo-search.json"
fetched="$out/63-cninfo-document.json"
echo "  cninfo: $(sed -n 's/.*"security_name":"\([^"]*\)".*/\1/p' "$resolved") ($org_id)," \
  "$(grep -o '"total_announcements":[0-9]*' "$searched" | sed 's/.*://') announcements in the window," \
  "main indicators through $(grep -o '"latest_source_effective_session":"[^"]*"' "$out/62-cninfo-facts.json" | sed 's/.*:"//; s/"//')"
echo "    document $(grep -o '"adjunct_url":"[^"]*"' "$fetched" | sed 's/.*:"//; s/"//')" \
  "($(grep -o '"payload_size_bytes":[0-9]*' "$fetched" | sed 's/.*://') bytes," \
  "$(grep -o '"source_digest":"[^"]*"' "$fetched" | sed 's/.*:"//; s/"//' | cut -c1-23)...)"
backfilled="$out/64-cninfo-backfill.json"
echo "  cninfo backfill of sh600519: $(field disclosure_state "$backfilled") index of" \
  "$(field disclosure_entries "$backfilled") announcements, $(field fact_datasets "$backfilled") facts datasets," \
  "$(field documents "$backfilled") documents; the rerun reused the index: $(field skipped "$out/65-cninfo-backfill-rerun.json")"
# One exchange record in a line: the short name, each fact's observation, the
# references and the receipts that could be decoded.
exchange_line() {
  local doc=$1 metric facts=""
  for metric in listing_status st_status delisting_warning_status suspension_status enforcement_status; do
    facts+=" ${metric%_status} $(grep -o "\"$metric\":{[^}]*}" "$doc" | sed 's/.*"observation":"\([a-z_]*\)".*/\1/'),"
  done
  echo "$(grep -o '"st_status":{[^}]*}' "$doc" | sed 's/.*"value":"\([^"]*\)".*/\1/'):${facts%,};" \
    "$(grep -o '"contract":"kestrane.exchange-official-disclosure-reference.v1"' "$doc" | wc -l | tr -d ' ')" \
    "reference(s); $(grep -o '"decoder_status":"decoded"' "$doc" | wc -l | tr -d ' ') of" \
    "$(grep -o '"decoder_status":' "$doc" | wc -l | tr -d ' ') responses decoded"
}
echo "  exchange evidence, SSE 600000 $(exchange_line "$out/66-exchange-sse.json")"
echo "    SZSE 000001 $(exchange_line "$out/67-exchange-szse.json")"
filter="$out/70-policy-filter.json"
# The symbols of one top-level list of the indented filter report; with a
# second argument, each with its hard failures.
listed() {
  awk -v list="$1" -v why="${2:-}" '
    /^  "/ { inside = index($0, "  \"" list "\": [") == 1 }
    !inside { next }
    /^      "symbol": / { gsub(/[",]/, "", $2); symbol = $2; if (!why) printf "%s ", symbol }
    why && /^      "hard_failures": \[/ { failures = ""; collecting = 1; next }
    collecting && /^        "/ { gsub(/[ ",]/, ""); failures = failures (failures ? ", " : "") $0; next }
    collecting { collecting = 0; printf "\n      %s: %s", symbol, failures }' "$filter"
}
echo "  policy filter ($(field input_count "$filter") candidates, $(field full_policy_rule_count "$filter") rules," \
  "$(field fully_policy_qualified_count "$filter") fully qualified):"
echo "    rejected by an observed gate:$(listed deterministically_rejected why)"
echo "    unresolved with a recent risk title: $(listed risk_alert_candidates)"
echo "    unresolved without one: $(listed unresolved_without_recent_alert)"
echo "    regime: $(field alert_class "$filter")"
echo "  service: $(sed 's/^Kestrane native service: //' "$out/90-service-start.txt"), health" \
  "$(grep -o '"status":"[a-z]*"' "$out/91-service-health.json" | sed 's/.*:"//; s/"//')," \
  "page \"$(sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$out/92-service-page.html")\""
echo "    run $(grep -o '"run_id":"[^"]*"' "$out/94-service-run.json" | head -n 1 | sed 's/.*:"//; s/"//'):" \
  "$(grep -o '"status":"[a-z]*","decision_class":"[^"]*"' "$out/94-service-run.json" | sed 's/"status":"\([a-z]*\)","decision_class":"\([^"]*\)"/\1, \2/')," \
  "request $(grep -o '"request_persistence":{"status":"[A-Za-z]*"' "$out/94-service-run.json" | sed 's/.*:"//; s/"//')"
echo "    again: $(grep -o '"contract":"[^"]*"' "$out/95-service-run-again.json" | head -n 1 | sed 's/.*:"//; s/"//')" \
  "from the record book; runner started $(wc -l <"$service_dir/workspace/.stand-in/starts.jsonl" | tr -d ' ')" \
  "time(s); $(grep -o '"contract":"kestrane.workflow-run-result.v1"' "$out/96-service-runs.json" | wc -l | tr -d ' ') run(s) listed"
# The learning reports are indented: one key a line.
block() { sed -n "/\"$1\": {/,/}/p" "$2"; }
cand="$out/80-candidate-learning.json"
rl="$out/81-post-filter-rl.json"
echo "  candidate learning over $(field cohort_count "$cand") names, $(field timeline_session_count "$cand") sessions:" \
  "lookback $(block selected_challenger_parameters "$cand" | field lookback_sessions /dev/stdin)," \
  "holding $(block selected_challenger_parameters "$cand" | field holding_sessions /dev/stdin)," \
  "stop $(block selected_challenger_parameters "$cand" | field stop_loss_bps /dev/stdin) bps;" \
  "holdout $(block holdout_metrics "$cand" | field trades /dev/stdin) trades," \
  "$(block holdout_metrics "$cand" | field total_return_bps /dev/stdin) bps"
echo "    $(field proposal_status "$cand")"
echo "  post-filter learning, $(field actions_evaluated "$rl") actions:" \
  "swing $(block selected_challenger_action "$rl" | field swing_lookback_sessions /dev/stdin)," \
  "horizon $(block selected_challenger_action "$rl" | field outcome_horizon_sessions /dev/stdin)," \
  "$(block selected_challenger_action "$rl" | field maximum_selected_names /dev/stdin) names;" \
  "holdout objective $(block holdout_metrics "$rl" | field objective_bps /dev/stdin) bps"
echo "    $(field proposal_status "$rl")"
echo "    research rank at $(field latest_session "$rl"): $(sed -n '/"top_five_research_rank"/,/"total_policy_criteria"/p' "$rl" | symbols_of | tr '\n' ' ')"

echo
echo "Outputs are in demo/out/ (the market store is demo/out/market.sqlite;"
echo "demo/out/upstream-requests.jsonl lists every request the programs sent)."
echo "The demo took $(duration "$(seconds_since "$demo_started")")."

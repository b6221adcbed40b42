#!/usr/bin/env python3
"""Writes the fake upstream's answers for the demo's enrichment import (steps
40 and 41), at the hosts the import asks: for each of the sample's six
symbols its fundamentals (four report datasets and the valuation), its
corporate actions (two adjustment-factor scripts, the share-bonus, share
structure and unlock pages) and its disclosures (one announcement index page
that reaches back before the window, and the news search), and the node pages
and quote list of the accessibility batch. sh600519 reuses the answers of the
fundamentals and corporate-actions steps; 600000's news is the disclosure
step's. The per-symbol figures below (circulating market cap, quote session,
a factor stream that misses an ex-right date, announcement titles) give the
policy filter of step 70 something to decide. The figures are made up; only
the shapes of the responses are those of the real endpoints. Run it after
generate.py and generate_fundamentals.py, and again only to change the sample;
its output is committed."""

import datetime
import json
import os

import generate
import generate_fundamentals as fundamentals

HERE = os.path.dirname(os.path.abspath(__file__))
UP = os.path.join(HERE, "upstream")
WINDOW_START = datetime.date(2024, 10, 1)
WINDOW_END = generate.SYNC_DAY

# symbol: (circulating market cap in CNY, quote session, an ex-right date the
#          factor streams miss, announcement titles (date, title))
SAMPLE = {
    "bj830799": (3.1e9, "2024-12-23", None, [("2024-12-16", "关于股东股份质押的公告")]),
    "sh600000": (2.36e11, "2024-12-23", None, [("2024-12-23", "2024年第三季度业绩预告"),
                                              ("2024-11-29", "2023年年度审计报告")]),
    "sh600519": (1.86e12, "2024-12-23", None, [("2024-12-23", "关于重大合同中标的公告")]),
    "sh688981": (1.52e11, "2024-12-20", None, [("2024-12-23", "股票交易严重异常波动公告")]),
    "sz000001": (2.2e11, "2024-12-23", "2024-07-04", [("2024-12-23", "关于召开股东大会的通知")]),
    "sz300750": (9.4e11, "2024-12-23", None, [("2024-12-23", "关于股票停牌的风险提示公告"),
                                              ("2024-12-02", "关于控股股东部分股份质押的公告")]),
}
# The one cash dividend of every generated share-bonus page: (announced,
# ex-right, registration, per 10 shares).
DIVIDEND = ("2024-06-14", "2024-06-20", "2024-06-19", "2.46")
REUSED = "sh600519"  # answered by the fundamentals and corporate-actions steps' files
# The price shortlist of the sample, highest acquisition priority first.
RANK_ORDER = ["sh600519", "bj830799", "sh600000", "sh688981", "sz300750", "sz000001"]

JSON = [["Content-Type", "application/json; charset=utf-8"]]
GBK_SCRIPT = [["Content-Type", "application/javascript; charset=GB18030"]]
JS = [["Content-Type", "application/x-javascript"]]
HTML = [["Content-Type", "text/html; charset=gbk"]]


def route(target, body_file, headers, match="exact"):
    out = {"method": "GET", "target": target, "responses": [{"headers": headers, "body_file": body_file}]}
    if match != "exact":
        out["match"] = match
    return out


def write(relative, data):
    path = os.path.join(UP, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return relative


def close_of(symbol):
    return float(fundamentals.sync_day_quote(symbol)[3])


# ---- Fundamentals ---------------------------------------------------------------

def scaled_datasets(ratio):
    """The fundamentals step's line items scaled by `ratio`, two decimals kept."""
    return {code: [(field, title, [f"{float(v) * ratio:.4f}" if field in ("EPS", "BPS") else f"{float(v) * ratio:.2f}"
                                   for v in values])
                   for field, title, values in items]
            for code, items in fundamentals.DATASETS.items()}


def valuation_payload(symbol, name, cap, session):
    close = close_of(symbol)
    quote = fundamentals.sync_day_quote(symbol) + [""]  # the quote list ends each quote with a comma
    quote[30] = session
    circulating = cap / close / 10000.0
    eps, bps = close / 15.0, close / 1.6
    info = ["A", symbol[2:], f"{close:.4f}", f"{eps:.4f}", "0.8100", f"{bps:.4f}", "1.2000",
            f"{circulating * 1.05:.4f}", f"{circulating:.4f}", f"{circulating:.4f}", "0", "CNY",
            f"{eps * 0.9:.4f}", "0.0000", "1", "normal", "20231231|2023年报", "20240930|2024三季报", "", name]
    return ('var hq_str_' + symbol + '="' + ",".join(quote) + '";\n'
            'var hq_str_' + symbol + '_i="' + ",".join(info) + '";\n').encode("gbk")


def fundamentals_routes(symbol, name, cap, session):
    routes = []
    reference_cap = SAMPLE[REUSED][0]
    for code in fundamentals.DATASETS:
        if symbol == REUSED:
            body = f"quotes.sina.cn/finance-report-{symbol}-{code}.json"
        else:
            text = json.dumps(fundamentals.report(code, scaled_datasets(cap / reference_cap)), ensure_ascii=False,
                              separators=(",", ":"))
            body = write(f"quotes.sina.com.cn/finance-report-{symbol}-{code}.json", text.encode("utf-8"))
        routes.append(route("/quotes.sina.com.cn/cn/api/openapi.php/CompanyFinanceService.getFinanceReport2022"
                            f"?paperCode={symbol}&source={code}&page=1&num=20", body, JSON))
    body = (f"hq.sinajs.cn/valuation-{symbol}.gbk" if symbol == REUSED else
            write(f"hq.sinajs.cn/valuation-{symbol}.gbk", valuation_payload(symbol, name, cap, session)))
    routes.append(route(f"/hq.sinajs.cn/list={symbol},{symbol}_i", body, GBK_SCRIPT))
    return routes


# ---- Corporate actions ----------------------------------------------------------

def factor_script(symbol, kind, dates):
    data = [{"d": d, "f": f"{1.0 + 0.02 * i:.10f}" if kind == "hfq" else f"{1.0 / (1.0 + 0.02 * i):.10f}"}
            for i, d in enumerate(dates)]
    body = json.dumps({"total": len(data), "data": data}, separators=(",", ":"))
    return f"var {symbol}{kind}={body};\n/* {kind} adjustment factors */\n".encode("ascii")


def share_bonus_page(code, dividends):
    rows = "".join(
        f"<tr><td>{announced}</td><td>0</td><td>0</td><td>{cash}</td><td>实施</td><td>{ex_date}</td>"
        f"<td>{registered}</td><td>--</td><td><a target=\"_blank\" href=\"/corp/view/vISSUE_ShareBonusDetail.php?"
        f"stockid={code}&amp;type=1&amp;end_date={announced}\">查看</a></td></tr>\n"
        for announced, ex_date, registered, cash in dividends)
    page = ("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\"><title>分红配股</title>"
            "</head><body>\n"
            "<table id=\"sharebonus_1\" class=\"table_bg001 border_box limit_sale\" width=\"100%\">\n"
            "<caption>分红</caption><thead>\n"
            "<tr><th rowspan=\"2\">公告日期</th><th colspan=\"3\">分红方案(每10股)</th><th rowspan=\"2\">进度</th>"
            "<th rowspan=\"2\">除权除息日</th><th rowspan=\"2\">股权登记日</th><th rowspan=\"2\">红股上市日</th>"
            "<th rowspan=\"2\">查看详细</th></tr>\n"
            "<tr><th>送股(股)</th><th>转增(股)</th><th>派息(税前)(元)</th></tr></thead><tbody>\n"
            f"{rows}</tbody></table>\n"
            "<table id=\"sharebonus_2\" class=\"table_bg001 border_box limit_sale\" width=\"100%\">\n"
            "<caption>配股</caption><thead>\n"
            "<tr><th>公告日期</th><th>配股方案(每10股配股股数)</th><th>配股价格(元)</th><th>基准股本(万股)</th>"
            "<th>除权日</th><th>股权登记日</th><th>缴款起始日</th><th>缴款终止日</th><th>配股上市日</th>"
            "<th>募集资金合计(元)</th><th>查看详细</th></tr></thead><tbody>\n"
            "<tr><td colspan=\"11\" align=\"center\">暂时没有数据！</td></tr>\n"
            "</tbody></table>\n</body></html>\n")
    return page.encode("gbk")


def share_structure_page(total, circulating):
    def row(label, first, second=None):
        second = first if second is None else second
        return (f"<tr><td width=\"120\"><div align=\"center\"><strong>{label}</strong></div></td>"
                f"<td width=\"120\"><div align=\"center\">{first}</div></td>"
                f"<td width=\"120\"><div align=\"center\">{second}</div></td></tr>\n")

    shares = lambda n: f"{n:,.2f} 万股"
    rows = (row("变动日期", "20241231", "20240630") + row("公告日期", "20250403", "20240809")
            + row("股本结构图", "<a href=\"javascript:void(0)\" onclick=\"show(20241231)\">查看</a>",
                  "<a href=\"javascript:void(0)\" onclick=\"show(20240630)\">查看</a>")
            + row("变动原因", "定期报告") + row("总股本", shares(total)) + row("流通股", shares(circulating))
            + row("流通A股", shares(circulating)) + row("高管股", "--") + row("限售A股", shares(total - circulating))
            + "".join(row(label, "--") for label in ("流通B股", "限售B股", "流通H股", "国家股", "国有法人股", "境内法人股")))
    page = ("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\"><title>股本结构</title>"
            "</head><body>\n<div class=\"tagmain\">股本结构</div>\n"
            "<table id=\"StockStructureNewTable0\" width=\"100%\" class=\"tagmain\">\n<tbody>\n"
            f"{rows}</tbody></table>\n</body></html>\n")
    return page.encode("gbk")


def actions_routes(symbol, cap, missed_ex_date):
    code = symbol[2:]
    finance, corp = "/finance.sina.com.cn/realstock/company/" + symbol, "/money.finance.sina.com.cn"
    pages = {
        "bonus": f"{corp}/corp/go.php/vISSUE_ShareBonus/stockid/{code}.phtml",
        "structure": f"{corp}/corp/go.php/vCI_StockStructure/stockid/{code}.phtml",
        "unlocks": f"{corp}/q/go.php/vInvestConsult/kind/xsjj/index.phtml?symbol={symbol}",
    }
    # No unlock is scheduled for any symbol: the corporate-actions step's empty page.
    unlocks = f"vip.stock.finance.sina.com.cn/q/xsjj-{REUSED}.html"
    if symbol == REUSED:
        return [route(f"{finance}/qfq.js", f"finance.sina.com.cn/realstock/company/{symbol}/qfq.js", JS),
                route(f"{finance}/hfq.js", f"finance.sina.com.cn/realstock/company/{symbol}/hfq.js", JS),
                route(pages["bonus"], f"vip.stock.finance.sina.com.cn/corp/sharebonus-{code}.html", HTML),
                route(pages["structure"], f"vip.stock.finance.sina.com.cn/corp/stockstructure-{code}.html", HTML),
                route(pages["unlocks"], unlocks, HTML)]
    dividends = [DIVIDEND]
    if missed_ex_date:
        dividends.insert(0, ("2024-06-28", missed_ex_date, "2024-07-03", "1.83"))
    factor_dates = [DIVIDEND[1], "1900-01-01"]
    circulating = cap / close_of(symbol) / 10000.0
    directory = f"money.finance.sina.com.cn/enrichment/{symbol}"
    return [
        route(f"{finance}/qfq.js", write(f"{directory}/qfq.js", factor_script(symbol, "qfq", factor_dates)), JS),
        route(f"{finance}/hfq.js", write(f"{directory}/hfq.js", factor_script(symbol, "hfq", factor_dates)), JS),
        route(pages["bonus"], write(f"{directory}/sharebonus.html", share_bonus_page(code, dividends)), HTML),
        route(pages["structure"],
              write(f"{directory}/stockstructure.html", share_structure_page(circulating * 1.05, circulating)), HTML),
        route(pages["unlocks"], unlocks, HTML),
    ]


# ---- Disclosures ----------------------------------------------------------------

def disclosure_routes(symbol, name, titles):
    code = symbol[2:]
    # The oldest record lies before the window, so the walk stops after page 1.
    listed = titles + [("2024-09-20", "关于召开2024年第二次临时股东大会的通知")]
    rows = "".join(f"{day}&nbsp;<a target='_blank' href='/corp/view/vCB_AllBulletinDetail.php?"
                   f"stockid={code}&id={9800000 + 10 * int(code[-3:]) + i}'>{title}</a><br>\n"
                   for i, (day, title) in enumerate(listed))
    page = ("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">"
            f"<title>{name}({code})公司公告</title></head><body>\n<div class=\"datelist\"><ul>\n{rows}"
            f"</ul></div>\n<div class=\"pager\"><a href='/corp/view/vCB_AllBulletin.php?stockid={code}&Page=2'>"
            "下一页</a></div>\n</body></html>\n")
    bulletins = write(f"money.finance.sina.com.cn/enrichment/bulletins-{code}-page-1.gbk.html", page.encode("gbk"))
    day = WINDOW_END - datetime.timedelta(days=5)
    seconds = generate.epoch_seconds(day) + 9 * 3600
    hit = {"title": f"{name}({code})披露近期经营情况", "url": f"https://finance.sina.com.cn/stock/{day.isoformat()}/"
           f"doc-{code}.shtml", "media": "新浪财经", "ctime": str(seconds), "dataTime": f"{day.isoformat()} 17:00:00"}
    news = json.dumps({"code": 0, "msg": "ok", "data": {"total": 1, "list": [hit]}}, ensure_ascii=False,
                      separators=(",", ":"))
    # One answer for every probe of the code; 600000's own answers come first,
    # from the disclosure step's routes.
    return [route(f"/money.finance.sina.com.cn/corp/view/vCB_AllBulletin.php?Page=1&stockid={code}&ftype=0", bulletins,
                  [["Content-Type", "text/html; charset=gb2312"]]),
            route(f"/search.sina.com.cn/api/news?q={code}",
                  write(f"search.sina.com.cn/enrichment/news-{code}.json", news.encode("utf-8")), JSON, "prefix")]


def main():
    routes = []
    names = {symbol: name for symbol, name, _ in generate.SECURITIES}
    for symbol, (cap, session, missed, titles) in SAMPLE.items():
        routes += fundamentals_routes(symbol, names[symbol], cap, session)
    for symbol, (cap, session, missed, titles) in SAMPLE.items():
        routes += actions_routes(symbol, cap, missed)
        routes += disclosure_routes(symbol, names[symbol], titles)
    # The accessibility batch: the node pages of the accessibility step, read
    # from the finance-data host, and one quote list of the shortlist in rank
    # order (the sample's rank order: after a change of the sample's prices
    # the batch reports this quote list as a failed request until it is
    # written here again).
    for node in ("sh_a", "sz_a", "bj_a"):
        routes.append(route("/money.finance.sina.com.cn/quotes_service/api/json_v2.php/Market_Center.getHQNodeData"
                            f"?page=1&num=100&sort=symbol&asc=1&node={node}&symbol=&_s_r_a=page",
                            f"vip.stock.finance.sina.com.cn/accessibility/{node}-page-1.json",
                            [["Content-Type", "application/json; charset=utf-8"]]))
    routes.append(route("/hq.sinajs.cn/list=" + ",".join(RANK_ORDER), "hq.sinajs.cn/list-sync-day.gbk", GBK_SCRIPT))
    with open(os.path.join(UP, "kestrane_sina_enrichment_import.json"), "w", encoding="utf-8") as f:
        json.dump({"routes": routes}, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the corporate-action pages that the tests, the fuzz seeds and the demo
serve: the two adjustment-factor scripts (ASCII JavaScript), and the share-bonus,
share-structure and restricted-share unlock pages (GBK HTML, laid out as the
Sina pages are). The figures are made up; only the shapes are those of the real
pages. Run it again only to change the pages; its output is committed."""

import os

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
DEMO = os.path.join(ROOT, "demo", "sample", "upstream")
FUZZ = os.path.join(ROOT, "fuzz")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def gbk(text):
    return text.encode("gbk")


# ---- Factor scripts ---------------------------------------------------------------

def factor_script(symbol, kind, rows, terminator=";"):
    data = ",".join('{"d":"%s","f":"%s"}' % row for row in rows)
    return ('var %s%s={"total":%d,"data":[%s]}%s\n/* %s adjustment factors */\n'
            % (symbol, kind, len(rows), data, terminator, kind)).encode("ascii")


# ---- Share-bonus page -------------------------------------------------------------

def page(title, body):
    head = ('<html><head><meta http-equiv="Content-Type" content="text/html; charset=gb2312">'
            '<title>%s</title></head><body>\n' % title)
    return gbk(head + body + "</body></html>\n")


def share_bonus(code, dividends, rights):
    out = ['<table id="sharebonus_1" class="table_bg001 border_box limit_sale" width="100%">',
           '<caption>分红</caption><thead>',
           '<tr><th rowspan="2">公告日期</th><th colspan="3">分红方案(每10股)</th><th rowspan="2">进度</th>'
           '<th rowspan="2">除权除息日</th><th rowspan="2">股权登记日</th><th rowspan="2">红股上市日</th>'
           '<th rowspan="2">查看详细</th></tr>',
           '<tr><th>送股(股)</th><th>转增(股)</th><th>派息(税前)(元)</th></tr></thead><tbody>']
    if not dividends:
        out.append('<tr><td colspan="9" align="center">暂时没有数据！</td></tr>')
    for (announced, bonus, capitalisation, cash, status, ex_right, record, listing) in dividends:
        out.append('<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>'
                   '<td>%s</td><td><a target="_blank" href="/corp/view/vISSUE_ShareBonusDetail.php?stockid=%s'
                   '&amp;type=1&amp;end_date=%s">查看</a></td></tr>'
                   % (announced, bonus, capitalisation, cash, status, ex_right, record, listing, code, announced))
    out.append('</tbody></table>')
    out += ['<table id="sharebonus_2" class="table_bg001 border_box limit_sale" width="100%">',
            '<caption>配股</caption><thead>',
            '<tr><th>公告日期</th><th>配股方案(每10股配股股数)</th><th>配股价格(元)</th><th>基准股本(万股)</th>'
            '<th>除权日</th><th>股权登记日</th><th>缴款起始日</th><th>缴款终止日</th><th>配股上市日</th>'
            '<th>募集资金合计(元)</th><th>查看详细</th></tr></thead><tbody>']
    if not rights:
        out.append('<tr><td colspan="11" align="center">暂时没有数据！</td></tr>')
    for row in rights:
        cells = "".join("<td>%s</td>" % cell for cell in row)
        out.append('<tr>%s<td><a target="_blank" href="/corp/view/vISSUE_ShareBonusDetail.php?stockid=%s'
                   '&amp;type=2&amp;end_date=%s">查看</a></td></tr>' % (cells, code, row[0]))
    out.append('</tbody></table>')
    return page("分红配股", "\n".join(out) + "\n")


# ---- Share-structure page ---------------------------------------------------------

STRUCTURE_LABELS = ["变动日期", "公告日期", "股本结构图", "变动原因", "总股本", "流通股", "流通A股", "高管股",
                    "限售A股", "流通B股", "限售B股", "流通H股", "国家股", "国有法人股", "境内法人股"]


def structure_table(index, columns):
    """columns: (date, announced, reason, total, circulating, circulating_a, restricted_a)."""
    out = ['<table id="StockStructureNewTable%d" width="100%%" class="tagmain">' % index, '<tbody>']
    for r, label in enumerate(STRUCTURE_LABELS):
        cells = ['<td width="120"><div align="center"><strong>%s</strong></div></td>' % label]
        for (date, announced, reason, total, circulating, circulating_a, restricted_a) in columns:
            value = {0: date, 1: announced, 3: reason, 4: total, 5: circulating, 6: circulating_a,
                     8: restricted_a}.get(r, "--")
            if r == 2:
                value = '<a href="javascript:void(0)" onclick="show(%s)">查看</a>' % date
            elif r >= 4 and value != "--":
                value += " 万股"
            cells.append('<td width="120"><div align="center">%s</div></td>' % value)
        out.append("<tr>" + "".join(cells) + "</tr>")
    out.append("</tbody></table>")
    return "\n".join(out)


def share_structure(tables):
    body = ['<div class="tagmain">股本结构</div>']
    for index, columns in enumerate(tables):
        body.append(structure_table(index, columns))
    return page("股本结构", "\n".join(body) + "\n")


# ---- Unlock page ------------------------------------------------------------------

def unlocks(rows):
    out = ['<table class="list_table" id="dataTable">',
           '<tr><th>代码</th><th>名称</th><th>解禁日期</th><th>解禁数量(万股)</th><th>解禁股流通市值(亿元)</th>'
           '<th>上市批次</th><th>公告日期</th></tr>']
    for (code, name, date, shares, value, batch, announced) in rows:
        out.append('<tr><td><a href="/realstock/company/%s/nc.shtml" target="_blank">%s</a></td>'
                   '<td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>'
                   % (code, code, name, date, shares, value, batch, announced))
    out.append("</table>")
    return page("限售解禁", "\n".join(out) + "\n")


# ---- The pages of one symbol --------------------------------------------------------

def sh600000():
    qfq = [("2024-07-11", "1.0000000000"), ("2023-07-20", "1.0476190476"), ("2022-07-21", "1.0833333333"),
           ("1900-01-01", "1.1290322581")]
    hfq = [("2024-07-11", "19.8765432100"), ("2023-07-20", "18.9732142857"), ("2022-07-21", "18.3478260870"),
           ("1900-01-01", "1.0000000000")]
    dividends = [("2024-07-04", "0", "0", "4.10", "实施", "2024-07-11", "2024-07-10", "--"),
                 ("2023-07-13", "0", "0", "3.20", "实施", "2023-07-20", "2023-07-19", "--"),
                 ("2022-07-14", "0", "0", "4.10", "实施", "2022-07-21", "2022-07-20", "--"),
                 ("2025-04-30", "0", "0", "4.14", "预案", "--", "--", "--")]
    structure = [[("20240630", "20240830", "定期报告", "2,935,208.04", "2,935,208.04", "2,935,208.04", "0.00"),
                  ("20231231", "20240330", "定期报告", "2,935,208.04", "2,935,208.04", "2,935,208.04", "0.00")],
                 [("20221231", "20230415", "定期报告", "2,935,208.04", "2,810,376.48", "2,810,376.48",
                   "124,831.56")]]
    unlock_rows = [("600000", "浦发银行", "2022-11-14", "124831.56", "88.2556", "1", "2019-11-14"),
                   ("600000", "浦发银行", "--", "1000.00", "0.7000", "2", "--"),
                   ("600016", "民生银行", "2022-11-14", "500.00", "0.2000", "1", "2019-11-14")]
    return qfq, hfq, dividends, structure, unlock_rows


def sh600519():
    # The demo symbol: a rights-issue-free history whose latest ex-right date is
    # missing from the backward stream, so the bundle shows a conflict.
    qfq = [("2024-12-20", "1.0000000000"), ("2024-06-19", "1.0195103627"), ("2023-06-30", "1.0361432921"),
           ("1900-01-01", "1.0502207753")]
    hfq = [("2024-06-19", "8.1268311540"), ("2023-06-30", "7.9963108221"), ("1900-01-01", "1.0000000000")]
    dividends = [("2024-12-13", "0", "0", "238.82", "实施", "2024-12-20", "2024-12-19", "--"),
                 ("2024-06-13", "0", "0", "308.76", "实施", "2024-06-19", "2024-06-18", "--"),
                 ("2023-06-26", "0", "0", "259.11", "实施", "2023-06-30", "2023-06-29", "--")]
    structure = [[("20241231", "20250403", "定期报告", "125,619.78", "125,619.78", "125,619.78", "0.00"),
                  ("20240630", "20240809", "定期报告", "125,619.78", "125,619.78", "125,619.78", "0.00")]]
    return qfq, hfq, dividends, structure, []


def write_symbol(root, symbol, pages):
    code = symbol[2:]
    qfq, hfq, dividends, structure, unlock_rows = pages
    write(os.path.join(root, "finance.sina.com.cn", "realstock", "company", symbol, "qfq.js"),
          factor_script(symbol, "qfq", qfq))
    write(os.path.join(root, "finance.sina.com.cn", "realstock", "company", symbol, "hfq.js"),
          factor_script(symbol, "hfq", hfq, terminator=""))
    write(os.path.join(root, "vip.stock.finance.sina.com.cn", "corp", "sharebonus-%s.html" % code),
          share_bonus(code, dividends, []))
    write(os.path.join(root, "vip.stock.finance.sina.com.cn", "corp", "stockstructure-%s.html" % code),
          share_structure(structure))
    write(os.path.join(root, "vip.stock.finance.sina.com.cn", "q", "xsjj-%s.html" % symbol), unlocks(unlock_rows))


def main():
    pages = sh600000()
    write_symbol(FIXTURES, "sh600000", pages)
    # One behaviour each, beside the full pages.
    qfq, hfq, dividends, structure, unlock_rows = pages
    write(os.path.join(FIXTURES, "finance.sina.com.cn", "realstock", "company", "sh600000", "qfq-gbk-comment.js"),
          factor_script("sh600000", "qfq", qfq)[:-1] + gbk("/* 前复权 */\n"))
    write(os.path.join(FIXTURES, "vip.stock.finance.sina.com.cn", "corp", "sharebonus-600000-no-rights-table.html"),
          share_bonus("600000", dividends, []).replace(b'<table id="sharebonus_2"', b'<table id="sharebonus_x"'))
    write_symbol(DEMO, "sh600519", sh600519())

    # Fuzz seeds: small pages of each shape, apart from the fixtures.
    seeds = {
        "sina_actions_factor_script": {
            "semicolon-and-comment.js": factor_script("sh600000", "qfq", qfq[:2]),
            "line-feed-ends.js": factor_script("sh600000", "hfq", hfq[:1], terminator=""),
            "comment-ends.js": b'var x={"total":1.5,"data":[{"d":"2024-01-02","f":"1,000.5"}]}/* c */',
            "end-of-text.js": b'{"total":2,"data":[{"d":"2024-01-02","f":"2"},{"d":"2024-01-02","f":"1"}]}',
        },
        "sina_actions_share_bonus": {
            "dividends-only.html": share_bonus("600000", dividends[:1], []),
            "rights-only.html": share_bonus("600000", [], [("2010-10-29", "3", "10.20", "10000.00", "2010-11-05",
                                                            "2010-11-04", "2010-11-05", "2010-11-11", "2010-11-22",
                                                            "3,000,000,000")]),
        },
        "sina_actions_share_structure": {
            "one-table.html": share_structure(structure[:1]),
        },
        "sina_actions_unlocks": {
            "two-rows.html": unlocks(unlock_rows[:2]),
        },
    }
    for target, files in seeds.items():
        for name, data in files.items():
            write(os.path.join(FUZZ, target, "corpus", name), data)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes seed inputs for the workbook harnesses:
    seed_workbooks.py XLSX_PART_DIR XLSX_RAW_DIR XLS_DIR
Small workbooks as openpyxl and xlwt (Debian's python3-openpyxl, python3-xlwt) save them, and the
XML parts of one, prefixed with the part harness's selector byte."""
import datetime
import os
import sys
import zipfile

import openpyxl
import xlwt

part_dir, raw_dir, xls_dir = sys.argv[1:4]


def xlsx(name, fill):
    wb = openpyxl.Workbook()
    fill(wb.active)
    wb.save(os.path.join(raw_dir, name))


def natural(ws):
    ws['B1'] = '关键词'
    ws['B2'] = '鲜花'
    ws['B3'] = 12345
    ws['B4'] = 'rose & <tag>'


def paid(ws):
    ws['A1'], ws['B1'], ws['C1'] = '推广计划', '关键词', '推广单元'
    ws['A2'], ws['B2'], ws['C2'] = 'P1', 'kw1', 'U1'
    ws['B3'] = 'kw2'
    ws.merge_cells('A2:A3')
    ws['B4'] = True


xlsx('natural.xlsx', natural)
xlsx('paid.xlsx', paid)

# The parts of the paid workbook as the part harness takes them: 0 sheet, 1 shared texts,
# 2 workbook; the high bit asks for the paid import.
with zipfile.ZipFile(os.path.join(raw_dir, 'paid.xlsx')) as z:
    parts = {0: 'xl/worksheets/sheet1.xml', 2: 'xl/workbook.xml'}
    for selector, name in parts.items():
        for paid_bit in (0, 0x80):
            with open(os.path.join(part_dir, 'part%d_%x' % (selector, paid_bit)), 'wb') as out:
                out.write(bytes([selector | paid_bit]) + z.read(name))
with open(os.path.join(part_dir, 'shared_strings'), 'wb') as out:
    out.write(b'\x81' + ('<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
              '<si><t>关键词</t></si><si><t>推广计划</t></si><si><t>推广单元</t></si>'
              '<si><r><t>红</t></r><r><t xml:space="preserve">玫瑰 </t></r><rPh><t>x</t></rPh></si>'
              '<si><t>A&amp;B &#x1F600;</t></si></sst>').encode())


def xls(name, fill):
    wb = xlwt.Workbook(encoding='utf-8')
    fill(wb.add_sheet('S1'), wb)
    wb.save(os.path.join(xls_dir, name))


def xls_natural(ws, wb):
    ws.write(0, 0, '关键词')
    ws.write(1, 0, '鲜花')
    ws.write(2, 0, 12345)
    ws.write(3, 0, 1.5)
    ws.write(4, 0, datetime.date(2024, 1, 5), xlwt.easyxf(num_format_str='YYYY-MM-DD'))
    ws.write(5, 0, True)


def xls_paid(ws, wb):
    ws.write(0, 0, '推广计划')
    ws.write(0, 1, '关键词')
    ws.write_merge(0, 0, 2, 3, '推广单元')
    ws.write_merge(1, 2, 0, 0, 'P1')
    ws.write(1, 1, 'kw1')
    ws.write(2, 1, 'kw2')
    ws.write(1, 2, 'U1')
    wb.add_sheet('S2').write(0, 0, 'other')


def xls_long_texts(ws, wb):
    # Enough text that the shared texts run on in CONTINUE records.
    ws.write(0, 0, '关键词')
    for i in range(1, 120):
        ws.write(i, 0, ('关键词%d ' % i) * (1 + i % 7))


xls('natural.xls', xls_natural)
xls('paid.xls', xls_paid)
xls('long_texts.xls', xls_long_texts)

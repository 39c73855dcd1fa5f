"""Extractors: each turns the unpacked files of some packages into
(language, register, text) records, in a fixed order.

Every extractor sees only the packages of packages.tsv, unpacked one folder
per package under ROOT/<package>/, so the output does not depend on what the
machine has installed.
"""
import bz2
import gettext
import gzip
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from multiprocessing import Pool

from corpuslib import (HOLE, LANGS, clean_line, html_blocks, looks_english, norm,
                       prose_ok, split_sentences, ui_text, words)

CODES = list(LANGS)                      # en fr de el it ru es uk

# A file or message domain whose name says it holds licence text.
_legal_path = re.compile(r"(?i)(gpl|licen[cs]|legal|copying|copyright|fdl|rights|privacy|warrant)")
# A line that speaks about licences or warranties, in any of the eight languages.
_legal_line = re.compile(r"(?i)(licen[cs]|lizenz|licenz|лицензи|ліценз|άδει|copyright|urheberrecht|"
                         r"droit d'auteur|derechos de autor|diritto d'autore|авторск|garanti|гаранти|"
                         r"εγγύησ|warrant|gewährleistung|haftung|responsabilit|ответственност|"
                         r"відповідальн|ευθύν)")


def register_of(default, path, line):
    if default == "shared":
        return default
    if default in ("tutorial", "manual", "ui") and (_legal_path.search(path) or _legal_line.search(line)):
        return "legal"
    return default


def walk(top, pattern=None, recursive=True):
    """Files under top whose name matches pattern, sorted by path."""
    out = []
    if not os.path.isdir(top):
        return out
    for dp, dn, fs in os.walk(top):
        dn.sort()
        if not recursive:
            dn[:] = []
        for f in sorted(fs):
            p = os.path.join(dp, f)
            if os.path.isfile(p) and not os.path.islink(p) and (pattern is None or re.search(pattern, f)):
                out.append(p)
    return sorted(out)


def read_text(path):
    raw = open(path, "rb").read()
    if path.endswith(".gz"):
        raw = gzip.decompress(raw)
    elif path.endswith(".bz2"):
        raw = bz2.decompress(raw)
    return raw.decode("utf-8", "replace")


class Sink:
    """Collects records with the per-source statistics."""

    def __init__(self):
        self.records = []
        self.stats = {}

    def add(self, source, lang, register, line):
        self.records.append((lang, source, register, line))
        k = (source, lang)
        self.stats[k] = self.stats.get(k, 0) + len(line.encode()) + 1


def keep_sentences(sink, source, lang, default_register, path, block, english, strict_words=1):
    """Splits one block into sentences and keeps those that pass the filters."""
    if lang != "en" and block in english:
        return
    for s in split_sentences(block):
        s = clean_line(s)
        if not s or (lang != "en" and s in english):
            continue
        if not prose_ok(s, lang, min_words=strict_words) or looks_english(s, lang):
            continue
        sink.add(source, lang, register_of(default_register, path, s), s)


def english_set(blocks):
    out = set()
    for b in blocks:
        out.add(b)
        for s in split_sentences(b):
            c = clean_line(s)
            if c:
                out.add(c)
    return out


# ---------------------------------------------------------------- HTML manuals
def html_source(sink, root, name, files_by_lang, register="tutorial"):
    """files_by_lang: lang -> list of (package, relative glob directory, file pattern, recursive)."""
    def files(lang):
        out = []
        for pkg, rel, pat, rec in files_by_lang.get(lang, []):
            out += walk(os.path.join(root, pkg, rel), pat, rec)
        return out

    def blocks_of(path):
        return html_blocks(read_text(path))

    en_files = files("en")
    en_blocks = [(p, b) for p in en_files for b in blocks_of(p)]
    english = english_set(b for _, b in en_blocks)
    for lang in CODES:
        if lang not in files_by_lang:
            continue
        items = en_blocks if lang == "en" else [(p, b) for p in files(lang) for b in blocks_of(p)]
        for path, b in items:
            keep_sentences(sink, name, lang, register, path, b, english)


# ---------------------------------------------------------------- KDE handbooks
def kde_source(sink, root, packages):
    def blocks(lang):
        out = []
        for pkg in packages:
            for p in walk(os.path.join(root, pkg, "usr/share/doc/HTML", lang), r"^index\.cache\.bz2$"):
                out += [(p, b) for b in html_blocks(read_text(p))]
        return out

    en = blocks("en")
    english = english_set(b for _, b in en)
    for lang in CODES:
        for path, b in (en if lang == "en" else blocks(lang)):
            keep_sentences(sink, "kde", lang, "tutorial", path, b, english)


# ---------------------------------------------------------------- GNOME help (Mallard, DocBook)
TEXT_BLOCKS = {"p", "para", "simpara", "title", "subtitle", "desc", "term", "entry", "td", "th",
               "item", "listitem", "glossterm", "glossdef", "caption", "member", "question", "answer"}
CONTAINERS = {"item", "listitem", "entry", "td", "th", "glossdef", "question", "answer", "caption"}
SKIP = {"info", "articleinfo", "bookinfo", "chapterinfo", "sectioninfo", "meta", "code", "screen",
        "cmd", "sys", "file", "var", "input", "output", "comment", "keyseq", "keycombo",
        "media", "synopsis", "links", "credit", "revision", "include", "programlisting",
        "command", "filename", "literal", "userinput", "computeroutput", "replaceable", "envar",
        "option", "email", "ulink", "url", "author", "authorgroup", "copyright",
        "revhistory", "indexterm", "screeninfo", "graphic", "mediaobject", "inlinemediaobject",
        "imageobject", "figure", "textobject", "remark", "abstract"}
_entity = re.compile(r"&(?!(?:amp|lt|gt|quot|apos|#\d+|#x[0-9a-fA-F]+);)[A-Za-z][\w.-]*;")


def _local(tag):
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def _text_of(el):
    parts = [el.text or ""]
    for ch in el:
        t = _local(ch.tag)
        if t in TEXT_BLOCKS:
            parts.append(" ")
        elif t in SKIP or (t == "link" and not (ch.text or "").strip() and len(ch) == 0):
            parts.append(HOLE)
        else:
            parts.append(_text_of(ch))
        parts.append(ch.tail or "")
    return "".join(parts)


def _xml_blocks(el, out):
    t = _local(el.tag)
    if t in SKIP:
        return
    if t in TEXT_BLOCKS and (t not in CONTAINERS or (el.text or "").strip()):
        b = norm(_text_of(el))
        if b:
            out.append(b)
    for ch in el:
        _xml_blocks(ch, out)


def _parse_xml(path):
    s = read_text(path)
    s = re.sub(r"<!DOCTYPE[^\[>]*(\[.*?\])?\s*>", "", s, count=1, flags=re.S)
    try:
        return ET.fromstring(_entity.sub(" ", s))
    except ET.ParseError:
        return None


def mallard_source(sink, root, packages):
    def blocks(lang):
        out = []
        for pkg in packages:
            for p in walk(os.path.join(root, pkg, "usr/share/help", "C" if lang == "en" else lang),
                          r"\.(page|xml|docbook)$"):
                tree = _parse_xml(p)
                if tree is not None:
                    bl = []
                    _xml_blocks(tree, bl)
                    out += [(p, b) for b in bl]
        return out

    en = blocks("en")
    english = english_set(b for _, b in en)
    for lang in CODES:
        for path, b in (en if lang == "en" else blocks(lang)):
            keep_sentences(sink, "gnome-help", lang, "tutorial", path, b, english)


# ---------------------------------------------------------------- manual pages
DROP_SECTIONS = re.compile(
    r"^(SYNOPSIS|ÜBERSICHT|SINOPSIS|SINTASSI|ОБЗОР|СИНТАКСИС|КОРОТКИЙ ОПИС|ΣΥΝΟΨΗ|"
    r"SEE ALSO|SIEHE AUCH|VOIR AUSSI|V[ÉE]ASE TAMBI[ÉE]N|VEDERE ANCHE|VEDI ANCHE|СМОТРИТЕ ТАКЖЕ|ДИВ\. ТАКОЖ|ΔΕ[ΊI]ΤΕ ΕΠ[ΊI]ΣΗΣ|"
    r"TRANSLATION|[ÜU]BERSETZUNG|TRADUCTION|TRADUCCI[ÓO]N|TRADUZIONE|ПЕРЕВОД|ПЕРЕКЛАД|ΜΕΤ[ΆA]ΦΡΑΣΗ|"
    r"COPYRIGHT|AUTHORS?|AUTOR(EN|ES)?|AUTEURS?|AUTORI|АВТОРЫ?|АВТОРИ|ΣΥΓΓΡΑΦΕ[ΊI]Σ|COLOPHON|KOLOPHON|"
    r"REPORTING BUGS|FEHLER MELDEN|SIGNALER DES BOGUES|INFORMAR DE ERRORES|SEGNALARE BUG|СООБЩЕНИЕ ОБ ОШИБКАХ|"
    r"ЗВІТИ ПРО ВАДИ|ОШИБКИ|ВАДИ|БЛОКИ ПОМИЛОК|EXAMPLES?|BEISPIELE?|EXEMPLES?|EJEMPLOS?|ESEMPI|ПРИМЕРЫ?|ПРИКЛАДИ?|ΠΑΡΑΔΕ[ΊI]ΓΜΑΤΑ)\b")


def render_man(path):
    try:
        src = open(path, "rb").read()
        if path.endswith(".gz"):
            src = gzip.decompress(src)
    except (OSError, EOFError):
        return []
    if src.startswith(b".so "):
        return []
    try:
        r = subprocess.run(["groff", "-k", "-t", "-man", "-Tutf8", "-rLL=5000n", "-rHY=0", "-P-cbou"],
                           input=src, capture_output=True, timeout=60,
                           env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"})
    except subprocess.TimeoutExpired:
        return []
    lines = r.stdout.decode("utf-8", "replace").split("\n")
    ne = [i for i, l in enumerate(lines) if l.strip()]
    if len(ne) < 3:
        return []
    out, drop = [], False
    for l in lines[ne[0] + 1:ne[-1]]:          # page header and footer dropped
        if not l.strip():
            continue
        if not l.startswith(" "):              # a section heading
            drop = bool(DROP_SECTIONS.match(l.strip()))
            continue
        if drop or len(l) - len(l.lstrip()) > 21:   # deep indents: examples, tables
            continue
        t = re.sub(r"^-{1,2}\S+(,\s+-{1,2}\S+)*\s{2,}", "", l.strip())
        if not t.startswith("-"):
            out.append(norm(t))
    return out


def man_source(sink, root, packages, jobs):
    def pages(lang):
        out = []
        for pkg in packages:
            base = os.path.join(root, pkg, "usr/share/man")
            if lang != "en":
                base = os.path.join(base, lang)
            if not os.path.isdir(base):
                continue
            for sec in sorted(os.listdir(base)):
                if re.fullmatch(r"man\w+", sec):
                    out += [(sec, p) for p in walk(os.path.join(base, sec), recursive=False)]
        return out

    by_lang = {lang: pages(lang) for lang in CODES}
    en_pages = {}
    for sec, p in by_lang["en"]:
        en_pages.setdefault((sec, os.path.basename(p)), p)
    with Pool(jobs) as pool:
        en_rendered = dict(zip([p for _, p in by_lang["en"]],
                               pool.map(render_man, [p for _, p in by_lang["en"]], chunksize=8)))
        for lang in CODES:
            ps = by_lang[lang]
            rendered = ([en_rendered[p] for _, p in ps] if lang == "en"
                        else pool.map(render_man, [p for _, p in ps], chunksize=8))
            for (sec, p), blocks in zip(ps, rendered):
                twin = en_pages.get((sec, os.path.basename(p)))
                english = english_set(en_rendered[twin]) if (lang != "en" and twin) else set()
                for b in blocks:
                    keep_sentences(sink, "man", lang, "manual", p, b, english, strict_words=2)


# ---------------------------------------------------------------- fortunes
_skip_fortune = re.compile(r"(?i)(ascii|banner|translate-me|zippy|perl|linuxcookie|\.dat$|\.u8$|-pre$)")


def fortune_source(sink, root, specs):
    """specs: (lang, package, directory, register)."""
    for lang, pkg, rel, register in specs:
        for path in walk(os.path.join(root, pkg, rel), recursive=False):
            if _skip_fortune.search(os.path.basename(path)):
                continue
            raw = open(path, "rb").read()
            try:
                txt = raw.decode("utf-8")
            except UnicodeDecodeError:
                txt = raw.decode("latin-1")
            txt = re.sub(r".\x08", "", txt).replace("\r", "")
            for cookie in re.split(r"\n%+\n", txt):
                lines = [l.strip() for l in cookie.split("\n")
                         if not (re.match(r"^\s*(--|—|- [A-ZА-Я])", l) or re.match(r"^\s{8,}\S", l))]
                for s in split_sentences(norm(" ".join(lines))):
                    s = clean_line(s)
                    if s and prose_ok(s, lang, min_words=2) and not looks_english(s, lang):
                        sink.add("fortunes", lang, register, s)


# ---------------------------------------------------------------- gettext catalogues
_mo_path = re.compile(r"/(?P<lang>[a-z]{2,3})(?:_[A-Z]{2})?(?:@\w+)?/LC_MESSAGES/(?P<domain>[^/]+)\.mo$")
MAIN_LOCALE = {"de": "de_DE", "fr": "fr_FR", "es": "es_ES", "it": "it_IT", "ru": "ru_RU", "uk": "uk_UA", "el": "el_GR"}
# Wesnoth's campaign and unit texts: dialogue and narration; its other domains are UI and help.
_wesnoth_ui = re.compile(r"^wesnoth(-(lib|editor|help|manual|tools|manpages|multiplayer|anl|tutorial))?$")
_translator_ids = re.compile(r"(?i)^(NAME OF TRANSLATORS|EMAIL OF TRANSLATORS|Your names?|Your emails?|"
                             r"translator-credits|translator_credits|ROLES OF TRANSLATORS|CREDIT FOR TRANSLATORS)")


# Catalogues that are mostly proper names (places, stars, time zones): their
# translations say little about the language.
_names_only = re.compile(r"^(kgeography|marble.*|kstars|libkgeomap|timezones|iso_\d+.*|kcmkclock|ktimezoned|"
                         r"kdeedu-data|libkmahjongg.*|kalzium|digikam-geolocation.*|freeciv-nations)$")


def mo_catalogue(path):
    """(msgid, msgstr) pairs of a .mo file, plural forms spread out, in msgid order."""
    with open(path, "rb") as fh:
        try:
            t = gettext.GNUTranslations(fh)
        except Exception:
            return []
    out = []
    for key in sorted(t._catalog, key=lambda k: (k if isinstance(k, str) else k[0], 0 if isinstance(k, str) else k[1])):
        msgid = key if isinstance(key, str) else key[0]
        if not msgid:
            continue                          # the catalogue header
        out.append((msgid, t._catalog[key]))
    return out


def gettext_source(sink, root, packages):
    english_ids = {}           # English text -> (register, path), first seen
    per_lang = []
    for pkg in packages:
        for path in walk(os.path.join(root, pkg), r"\.mo$"):
            m = _mo_path.search(path)
            if not m or m.group("lang") not in MAIN_LOCALE:
                continue
            loc = path[m.start() + 1:].split("/", 1)[0]
            if loc not in (m.group("lang"), MAIN_LOCALE[m.group("lang")]):
                continue                      # regional variants (es_AR, de_AT …) would only repeat
            domain = m.group("domain")
            if _names_only.match(domain):
                continue
            register = "ui"
            if domain == "freedroidrpg-dialogs":
                register = "conversational"
            elif pkg.startswith("wesnoth"):
                register = "ui" if _wesnoth_ui.match(domain) else ("literary" if domain == "wesnoth-units"
                                                                   else "conversational")
            per_lang.append((m.group("lang"), register, path, mo_catalogue(path)))
    for lang, register, path, cat in per_lang:
        for msgid, msgstr in cat:
            msgid_text = msgid.split("\x04", 1)[-1].split("\x00", 1)[0]
            if _translator_ids.match(msgid_text):
                continue
            english_ids.setdefault(msgid_text, (register, path))
    english_plain = {ui_text(k).lower() for k in english_ids}
    # A source string that some translation keeps unchanged (a name, a word
    # both languages share) tells nothing about English either.
    kept_as_is = set()
    for lang, register, path, cat in per_lang:
        for msgid, msgstr in cat:
            msgid_text = msgid.split("\x04", 1)[-1].split("\x00", 1)[0]
            if msgid_text in msgstr.split("\x00"):
                kept_as_is.add(msgid_text)
    # English: the source strings of every catalogue.
    # Such strings are still trained on (as "shared": never held out), since
    # they are what both languages' text really holds.
    for msgid, (register, path) in english_ids.items():
        ui_block(sink, "gettext", "en", "shared" if msgid in kept_as_is else register, path, msgid, set())
    for lang, register, path, cat in per_lang:
        for msgid, msgstr in cat:
            msgid_text = msgid.split("\x04", 1)[-1].split("\x00", 1)[0]
            if _translator_ids.match(msgid_text):
                continue
            for form in msgstr.split("\x00"):
                if form.strip() and form != msgid_text:
                    ui_block(sink, "gettext", lang, register, path, form, english_plain)
                elif form.strip() and len(words(ui_text(form))) <= 2:
                    # a word or two kept as in English: a loanword or a name of this language's text
                    ui_block(sink, "gettext", lang, "shared", path, form, set())


def ui_block(sink, source, lang, register, path, text, english_plain):
    t = ui_text(text)
    if not t or t.lower() in english_plain:
        return                                # untranslated
    pieces = split_sentences(t) if len(t) > 80 else [t]
    for s in pieces:
        s = clean_line(s)
        if not s or (lang != "en" and s.lower() in english_plain):
            continue
        if not prose_ok(s, lang) or looks_english(s, lang):
            continue
        sink.add(source, lang, register_of(register, path, s), s)


# ---------------------------------------------------------------- Inkscape tutorials (SVG)
def svg_source(sink, root, pkg):
    base = os.path.join(root, pkg, "usr/share/inkscape/tutorials")
    by_lang = {lang: [] for lang in CODES}
    for p in walk(base, r"^tutorial-[\w-]+(\.\w+)?\.svg$", recursive=False):
        m = re.match(r"^tutorial-[\w-]+?(?:\.(\w+))?\.svg$", os.path.basename(p))
        code = m.group(1) or "en"
        if code in by_lang:
            by_lang[code].append(p)

    def blocks(path):
        tree = _parse_xml(path)
        out = []
        if tree is None:
            return out
        for el in tree.iter():
            if _local(el.tag) in ("flowPara", "text"):
                t = norm("".join(el.itertext()))
                if t:
                    out.append(t)
        return out

    en = [(p, b) for p in by_lang["en"] for b in blocks(p)]
    english = english_set(b for _, b in en)
    for lang in CODES:
        for path, b in (en if lang == "en" else [(p, b) for p in by_lang[lang] for b in blocks(p)]):
            keep_sentences(sink, "inkscape", lang, "tutorial", path, b, english)


# ---------------------------------------------------------------- KDE vocabulary files
def kvtml_source(sink, root, pkg):
    base = os.path.join(root, pkg, "usr/share/apps/kvtml")
    for lang in CODES:
        for p in walk(os.path.join(base, lang), r"\.kvtml$"):
            tree = _parse_xml(p)
            if tree is None:
                continue
            for el in tree.iter("text"):
                t = norm(el.text or "")
                if t and prose_ok(t, lang):
                    sink.add("kvtml", lang, "vocabulary", t)


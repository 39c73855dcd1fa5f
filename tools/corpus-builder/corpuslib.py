"""Text helpers of the corpus builder: normalisation, sentence splitting,
markup removal and the filters that keep running text of one language.

Standard library only; nothing here depends on the order of a set or on
Python's string hashing, so the same input always gives the same lines.
"""
import html
import html.parser
import re
import unicodedata

# Builder code -> detector directory name, in the detector's language order.
LANGS = {"en": "english", "fr": "french", "de": "german", "el": "greek",
         "it": "italian", "ru": "russian", "es": "spanish", "uk": "ukrainian"}

HOLE = "\u2063"    # marks where inline markup or a placeholder was cut out

_ws = re.compile(r"\s+")


def norm(s):
    s = unicodedata.normalize("NFC", s)
    s = s.replace("\u00ad", "").replace("\u200b", "").replace("\ufeff", "")
    return _ws.sub(" ", s).strip()


def finish(s, strict=False):
    """Resolves HOLE marks: strict mode rejects the text (None), else they become spaces."""
    if HOLE not in s:
        return s
    if strict:
        return None
    return norm(s.replace(HOLE, " "))


def fnv1a(data):
    """FNV-1a 64 of the bytes, the high half folded in (its low bits mix poorly)."""
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h ^ (h >> 32)


_word = re.compile(r"[^\W\d_]+")


def words(s):
    """Runs of letters, about as the detector cuts words."""
    return _word.findall(s)


# ---------------------------------------------------------------- scripts
def script_counts(s):
    lat = cyr = grk = other = 0
    for ch in s:
        if not ch.isalpha():
            continue
        o = ord(ch)
        if o < 0x250 or 0x1E00 <= o <= 0x1EFF:
            lat += 1
        elif 0x370 <= o <= 0x3FF or 0x1F00 <= o <= 0x1FFF:
            grk += 1
        elif 0x400 <= o <= 0x52F:
            cyr += 1
        else:
            other += 1
    return lat, cyr, grk, other


def script_ok(s, lang, thresh=0.9):
    """True when at least `thresh` of the letters are in the language's script."""
    lat, cyr, grk, other = script_counts(s)
    tot = lat + cyr + grk + other
    if tot == 0:
        return False
    want = {"el": grk, "ru": cyr, "uk": cyr}.get(lang, lat)
    return want / tot >= thresh


RU_ONLY = frozenset("ыэъёЫЭЪЁ")
UK_ONLY = frozenset("іїєґІЇЄҐ")


def cyrillic_consistent(s, lang):
    """Russian letters in Ukrainian text (and the reverse) mark a wrong-language line."""
    if lang == "uk":
        return not any(c in RU_ONLY for c in s)
    if lang == "ru":
        return not any(c in UK_ONLY for c in s)
    return True


# Small function-word lists, used only to throw out untranslated English
# paragraphs left in Latin-script translations.
EN_WORDS = frozenset("the and of to is are you your this that with for from it be can "
                     "which will not on by an or as have has was were".split())
TARGET_WORDS = {
    "de": frozenset("der die das und ist nicht sie mit für von den dem ein eine zu auf "
                    "sich auch wird werden oder im es kann".split()),
    "fr": frozenset("le la les et est des une un du que qui pour dans pas vous sur avec "
                    "ce cette sont être au aux ou".split()),
    "es": frozenset("el la los las y es que de en un una por para con no se del al lo "
                    "su como más este esta".split()),
    "it": frozenset("il la le lo gli e è di che un una per con non del della si sono "
                    "nel come questo questa anche al".split()),
}


def looks_english(s, lang):
    if lang not in TARGET_WORDS:
        return False
    ws = [w.lower() for w in words(s)]
    en = sum(w in EN_WORDS for w in ws)
    tg = sum(w in TARGET_WORDS[lang] for w in ws)
    return en >= 2 and en > tg


# ---------------------------------------------------------------- sentences
_split = re.compile(r"(?<=[.!?…;])[\"'»”)\]]*\s+(?=[\"'«„“(\[¿¡]*[A-ZÀ-ÖØ-ÞА-ЯЁІЇЄҐΑ-ΩΆ-Ώ0-9])")
ABBREV = frozenset("""z.B d.h u.a s.o s.u usw bzw ggf vgl ca evtl inkl bspw Nr Abb Tab Kap Hr Fr Dr Prof St
e.g i.e etc vs cf Mr Mrs Ms Jr Sr Fig No Vol pp
p.ex cf M Mme Mlle env chap
p.ej Sra Sr Ud Uds núm pág etc
ecc pag sig Sig cap es
т.е т.д т.п т.к см рис табл стр гл им др проф тыс млн млрд
див напр пор рис табл с т.зв ін тис млн млрд
π.χ κ.λπ κ.ά σελ αρ βλ κλπ""".split())
_abbrev_tail = re.compile(r"(?:^|[\s(])((?:\w\.)*\w+)\.$")


def split_sentences(s):
    out = []
    for p in _split.split(s):
        p = p.strip()
        if not p:
            continue
        # glue back pieces that ended in a short abbreviation ("z. B.", "т. е.")
        m = _abbrev_tail.search(out[-1]) if out else None
        if m and (len(m.group(1)) == 1 or m.group(1) in ABBREV or m.group(1).lower() in ABBREV):
            out[-1] = out[-1] + " " + p
        else:
            out.append(p)
    return out


# ---------------------------------------------------------------- HTML
BLOCK = frozenset("p div li dt dd td th tr h1 h2 h3 h4 h5 h6 title br blockquote caption "
                  "table ul ol dl section article figcaption hr body pre".split())
SKIP_TAGS = frozenset("head script style pre code tt kbd samp var noscript header aside nav "
                      "footer button label input select option textarea svg math".split())
SKIP_CLASSES = frozenset("navheader navfooter toc index screen programlisting synopsis "
                         "cmdsynopsis funcsynopsis literallayout MAC WIN UNIX reportbug "
                         "indexterm filename command userinput computeroutput literal "
                         "option replaceable varname envar highlight headerlink".split())


class _HTMLText(html.parser.HTMLParser):
    VOID = frozenset("br hr img meta link input area base col embed source wbr".split())

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.blocks = []
        self.buf = []
        self.skip = []   # [tag, depth] of the elements being skipped

    def flush(self):
        t = norm("".join(self.buf))
        if t:
            self.blocks.append(t)
        self.buf = []

    def handle_starttag(self, tag, attrs):
        if tag in BLOCK:
            self.flush()
        if tag in self.VOID:
            return
        for ent in self.skip:
            if ent[0] == tag:
                ent[1] += 1
        cls = set((dict(attrs).get("class") or "").split())
        if tag in SKIP_TAGS or (cls & SKIP_CLASSES):
            self.skip.append([tag, 1])
            self.buf.append(" " if tag in BLOCK else HOLE)

    def handle_startendtag(self, tag, attrs):
        if tag in BLOCK:
            self.flush()

    def handle_endtag(self, tag):
        if tag in BLOCK:
            self.flush()
        for ent in self.skip:
            if ent[0] == tag:
                ent[1] -= 1
        if any(e[1] <= 0 for e in self.skip):
            self.skip = [e for e in self.skip if e[1] > 0]
            self.buf.append(" ")

    def handle_data(self, data):
        if not self.skip:
            self.buf.append(data)

    def close(self):
        super().close()
        self.flush()


def html_blocks(text):
    p = _HTMLText()
    p.feed(text)
    p.close()
    return p.blocks


# ---------------------------------------------------------------- UI strings
_accel = re.compile(r"(?:(?<![\w&])&(?=\w))|(?:(?<![\w_])_(?=\w))|~(?=\w)")
# KDE marks the accelerator with "&" anywhere in a word ("An&nuler", "E&infügen"):
# a string's one "&" before a letter is such a mark, not text.
_inner_amp = re.compile(r"&(?=[^\W\d_])(?![A-Za-z]+\d*;)")
_placeholder = re.compile(
    r"%\(\w+\)[-#0+]*\d*(?:\.\d+)?[diouxXeEfFgGcrsab]"      # %(name)s
    r"|%(?:\d+\$)?[-#0+']*\d*(?:\.\d+)?(?:hh|h|ll|l|L|q|j|z|t|I64|I32)?[diouxXeEfFgGcCsSpn]"  # %s %5.2f %1$s
    r"|%[-_0^#]?[aAbBdDeFHIjklmMpPrRSTuUVwWyYzZ]\b"            # strftime: %B %Y
    r"|%[A-Za-z0-9_]+%"                                      # %NAME%
    r"|%\d+"                                                 # %1
    r"|\{[^{}]*\}"                                           # {name} {$var}
    r"|\$\{?\w+\}?\$?"                                       # $VAR $var$ ${x}
    r"|<[^<>]*>"                                             # markup
    r"|\\[ntr]")
_kde_ctx = re.compile(r"^_: [^\n]*\n")


def ui_text(s):
    """A UI string as a user sees it: accelerators dropped, placeholders and markup
    cut out (each cut marked with HOLE), entities resolved."""
    s = _kde_ctx.sub("", s)
    s = s.replace("&&", "\ue000")            # a literal "&", restored below
    if len(_inner_amp.findall(s)) == 1:
        s = _inner_amp.sub("", s)
    s = _placeholder.sub(HOLE, s)
    s = html.unescape(s)
    s = _accel.sub("", s)
    s = s.replace("%%", "%").replace("\ue000", "&")
    return norm(s)


# ---------------------------------------------------------------- filters
_code_chars = re.compile(r"[{}<>|\\$#=_~^`@*\[\]]")
_num_heading = re.compile(r"^(\d+(\.\d+)*\.?|[IVX]+\.)\s+")
# traces of cut markup: "press the  key .", "see ( )", "« »"
_hole = re.compile(r"\s[.,](\s|$)|\(\s*\)|«\s*»|“\s*”|„\s*“|\"\s*\"|‘\s*’|\s:$")
# web and mail addresses, file names, and host or newsgroup names ("kartor.eniro.se", "de.talk.jokes")
_url = re.compile(r"https?://|www\.|\S+@\S+\.[a-z]{2,}|\w+\.(?:html?|org|com|net|txt|conf|xml|py|sh|png|svg)\b"
                  r"|\b[a-z0-9-]{2,}\.[a-z0-9-]{2,}\.[a-z]{2,}\b")
# a command with an option at the start of the line ("mount --bind a b", "tar -xf x")
_command = re.compile(r"^[a-z][\w.+-]*\s+--?[A-Za-z]")
_copyright = re.compile(r"(?i)copyright|©|\(c\)")


def credit_line(s):
    """A copyright notice of names only ("Copyright (C) 2014 - Laurent Montel"):
    every word capitalised. It is written in no language."""
    ws = words(s)
    return len(ws) >= 2 and bool(_copyright.search(s)) and all(w[0].isupper() for w in ws)


def clean_line(s, strict=False):
    s = finish(norm(s), strict)
    if s is None:
        return None
    return _num_heading.sub("", s).strip()


# Words that belong to no language: acronyms ("XIRR", "IMAP"), identifiers
# with an inner capital ("ListCount"), formulas and calls ("SECH(", "A1:D2").
_identifier = re.compile(r"^(?:[^\W\d_]*[a-zà-ÿа-яёіїєґα-ω][A-ZÀ-ÞА-ЯЁІЇЄҐΑ-Ω][^\W\d_]*|[^\W\d_]*[A-ZÀ-ÞА-ЯЁІЇЄҐΑ-Ω]{2,}[^\W\d_]*)$")
# key combinations, paths, options and assignments
_short_code = re.compile(r"[_/+=\\@#<>{}\[\]|~^*]")
_formula = re.compile(r"\w\(|\b[A-Z]+\d+:[A-Z]+\d+\b|;\s*$")


def short_text_ok(s):
    """A text of one to three words is kept only when each word is a word."""
    ws = words(s)
    if len(ws) > 3:
        return True
    if _formula.search(s) or _short_code.search(s):
        return False
    return not any(_identifier.match(w) and len(w) >= 2 for w in ws)


# Not running text at any length: paths, file extensions, identifiers with
# underscores, box-drawing tables, character-table rows ("216 D8 ظ").
# A shell prompt ("$ ls -l") starts a command, not a sentence.
_not_prose = re.compile(r"(?:^|\s)[./~]\w|\w/\w+/|\w_\w|\w=\w|[\u2500-\u257f]|^\d+ [0-9A-F]{2} |^\$\s")


def mostly_identifiers(s):
    ws = words(s)
    return bool(ws) and 2 * sum(1 for w in ws if len(w) >= 2 and _identifier.match(w)) >= len(ws)


def prose_ok(s, lang, min_words=1, min_letters=2, max_len=2000):
    if not s or len(s) > max_len:
        return False
    if not short_text_ok(s) or _not_prose.search(s) or mostly_identifiers(s):
        return False
    if _command.search(s) or credit_line(s):
        return False
    if _hole.search(s):
        return False
    if len(_code_chars.findall(s)) > max(1, len(s) // 80):
        return False
    if _url.search(s):
        return False
    letters = sum(ch.isalpha() for ch in s)
    if letters < min_letters or letters < 0.6 * len(s.replace(" ", "")):
        return False
    ws = words(s)
    if len(ws) < min_words:
        return False
    # key sequences and variable lists ("C-x p, C-x C-p", "x, y, z"): mostly single letters
    if len(ws) >= 2 and 2 * sum(1 for w in ws if len(w) == 1) > len(ws):
        return False
    return script_ok(s, lang) and cyrillic_consistent(s, lang)

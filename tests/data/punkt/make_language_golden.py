#!/usr/bin/python3
"""Writes the Punkt oracle answers for every language other than English.

Oracle: NLTK's own punkt.py (Debian's python3-nltk, 3.8) with each language's parameters from
data/punkt/<language>.json, loaded by make_golden.make_tokenizer (the loader the English
goldens use) and run with the default PunktLanguageVars, which is what NLTK's own language
models use too (NLTK has no per-language PunktLanguageVars).

Inputs, per language:
  - texts written for this project: abbreviations, ordinal numbers, dates and the quotation
    marks of the language, plus a few degenerate ones;
  - texts built from the language's own abbreviation list (each abbreviation between two of
    the written sentences, once before a capitalised and once before a lower-case word), so
    that every parameter file is exercised beyond the written texts;
  - for the languages with a tagger, consecutive sentences of the UD development treebank
    (tests/data/ud/<code>/, the `# text =` lines of the held-out sample), joined in groups.

Output: tests/data/punkt/languages/<language>.json ({"generated", "language", "cases":
[{"text", "sentences"}]}).

Run: /usr/bin/python3 tests/data/punkt/make_language_golden.py   (from the repository root,
after tools/train_tagger wrote the held-out samples)
"""
import json
import os
import random
import sys

import nltk

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_golden import make_tokenizer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))

# Written texts per language. Each list's first five entries are plain sentences that the
# abbreviation texts are built from.
WRITTEN = {
    "german": [
        "Der Zug kam spät an.", "Sie las die Zeitung.", "Morgen regnet es wieder.",
        "Das Museum ist heute geschlossen.", "Wir fahren nach Berlin.",
        "Am 3. Okt. fiel er wieder. Dann ging er nach Hause.",
        "Am 3. Oktober 1990 wurde Deutschland wiedervereinigt. Das war ein Mittwoch.",
        "Er kam am 24. Dezember. Sie kam am 1. Januar.",
        "Das steht in Art. 5 Abs. 2 GG. Wir lesen weiter.",
        "Dr. Müller kam z. B. um 8 Uhr. Prof. Schmidt kam später.",
        "Er sagte: „Ich komme morgen.“ Dann ging er.",
        "»Wo bist du?«, fragte sie. Niemand antwortete.",
        "Die Firma (gegr. 1901) ist bekannt. Sie hat ca. 300 Mitarbeiter.",
        "Das kostet 3,50 Euro. Das ist u. a. günstig.",
        "Der 2. Weltkrieg endete 1945. Danach kam der Wiederaufbau.",
        "Sie wohnt in der Hauptstr. 12. Ihr Nachbar heißt Herr Meier.",
        "Was ist los? Nichts! Alles gut.",
        "Seite 12 ff. enthält mehr dazu. Siehe auch S. 40.",
        "Ludwig XIV. war König. Er regierte lange.",
        "Es gibt usw. noch mehr. Das reicht.",
        "Straße gesperrt. Übermorgen wieder offen.",
        "Der 1. FC Köln gewann. Die Fans jubelten.",
    ],
    "french": [
        "Le train est arrivé en retard.", "Elle lit le journal.", "Il pleuvra demain.",
        "Le musée est fermé aujourd'hui.", "Nous allons à Paris.",
        "M. Dupont est arrivé. Mme Martin aussi.",
        "Le 1er janvier est férié. Le 14 juillet aussi.",
        "Il est arrivé au 3e rang. C'était une surprise.",
        "Il a dit : « Je viendrai demain. » Puis il est parti.",
        "« Où es-tu ? » demanda-t-elle. Personne ne répondit.",
        "Voir p. 12 et suiv. pour les détails. C'est clair.",
        "L'entreprise compte env. 300 salariés. Elle est célèbre.",
        "Louis XIV est mort en 1715. Son règne fut long.",
        "Le Dr Bernard est là. Il attend.",
        "Ça coûte 3,50 euros. C'est bon marché.",
        "Qu'est-ce que c'est ? Rien du tout ! Tout va bien.",
        "J.-C. Killy a gagné. Il était skieur.",
        "Il habite au 12, av. Foch. C'est près d'ici.",
        "Le XXe siècle fut violent. Le XXIe aussi.",
        "Ça va. Très bien! Élodie est là.",
    ],
    "spanish": [
        "El tren llegó tarde.", "Ella lee el periódico.", "Mañana lloverá otra vez.",
        "El museo está cerrado hoy.", "Vamos a Madrid.",
        "El Sr. García llegó. La Sra. López también.",
        "Llegó el 3 de oct. a la ciudad. Luego se fue.",
        "Quedó en el 3.º puesto. Fue una sorpresa.",
        "La 1.ª edición salió en 1990. La 2.ª salió después.",
        "Dijo: «Vendré mañana». Luego se fue.",
        "¿Dónde estás? ¡Aquí! Todo bien.",
        "Ver pág. 12 para más detalles. Es claro.",
        "La empresa tiene aprox. 300 empleados. Es famosa.",
        "El Dr. Pérez atiende hoy. Su consulta está en la Avda. de la Paz.",
        "Cuesta 3,50 euros. Es barato.",
        "Felipe II reinó mucho tiempo. Murió en 1598.",
        "Dijo “no lo sé”. Después calló.",
        "Etc. Y así sucesivamente. Fin.",
        "EE. UU. es un país grande. Tiene muchos estados.",
        "Ud. puede pasar. Gracias.",
    ],
    "portuguese": [
        "O comboio chegou atrasado.", "Ela lê o jornal.", "Amanhã vai chover outra vez.",
        "O museu está fechado hoje.", "Vamos para Lisboa.",
        "O Sr. Silva chegou. A Sra. Costa também.",
        "Ficou em 3.º lugar. Foi uma surpresa.",
        "A 1.ª edição saiu em 1990. A 2.ª saiu depois.",
        "Ele disse: “Venho amanhã.” Depois foi embora.",
        "«Onde estás?», perguntou ela. Ninguém respondeu.",
        "Ver pág. 12 para mais detalhes. É claro.",
        "A empresa tem aprox. 300 funcionários. É famosa.",
        "O Dr. Santos atende hoje. O consultório fica na Av. da Liberdade.",
        "Custa 3,50 euros. É barato.",
        "D. João VI chegou ao Brasil em 1808. Ficou muitos anos.",
        "O quê? Nada! Está tudo bem.",
        "Nasceu a 3 de out. de 1950. Morreu em 2000.",
        "Etc. e tal. Fim.",
        "A Prof.ª Ana chegou. Os alunos esperavam.",
        "Trata-se de um caso raro. Ninguém sabia.",
    ],
    "dutch": [
        "De trein kwam laat aan.", "Zij leest de krant.", "Morgen regent het weer.",
        "Het museum is vandaag gesloten.", "Wij gaan naar Amsterdam.",
        "Dhr. Jansen kwam binnen. Mevr. de Vries ook.",
        "Hij werd 3e in de race. Dat was een verrassing.",
        "Op 1 jan. is het feest. Op 2 jan. niet.",
        "Hij zei: “Ik kom morgen.” Toen ging hij weg.",
        "‘Waar ben je?’ vroeg ze. Niemand antwoordde.",
        "Zie blz. 12 e.v. voor meer. Dat is duidelijk.",
        "Het bedrijf heeft ca. 300 werknemers. Het is bekend.",
        "Dr. Bakker is er vandaag. Hij werkt aan de Hoofdstr. 12.",
        "Het kost 3,50 euro. Dat is goedkoop.",
        "Willem I was koning. Hij regeerde lang.",
        "Wat? Niets! Alles goed.",
        "Het ging o.a. over geld. Ook over tijd.",
        "Bijv. appels en peren. Verder niets.",
        "'s Morgens is het koud. 's Avonds ook.",
        "Het is z.g. een kunstwerk. Men twijfelt.",
    ],
    "czech": [
        "Vlak přijel pozdě.", "Čte noviny.", "Zítra bude pršet.", "Muzeum je dnes zavřené.",
        "Jedeme do Prahy.",
        "Narodil se 3. října 1950. Zemřel v roce 2000.",
        "Řekl: „Přijdu zítra.“ Pak odešel.",
        "Firma má cca 300 zaměstnanců. Je známá.",
        "Viz str. 12 a násl. Je to jasné.",
        "Karel IV. byl král. Vládl dlouho.",
        "Prof. Novák přišel. Dr. Svoboda také.",
        "Co se děje? Nic! Všechno je v pořádku.",
    ],
    "danish": [
        "Toget kom for sent.", "Hun læser avisen.", "I morgen regner det igen.",
        "Museet er lukket i dag.", "Vi kører til København.",
        "Han blev født den 3. oktober 1950. Han døde i 2000.",
        "Han sagde: »Jeg kommer i morgen.« Så gik han.",
        "Firmaet har ca. 300 ansatte. Det er kendt.",
        "Se s. 12 f. for mere. Det er klart.",
        "Christian IV. var konge. Han regerede længe.",
        "Dr. Hansen kom. Hun ventede f.eks. længe.",
        "Hvad sker der? Intet! Alt er godt.",
    ],
    "estonian": [
        "Rong jõudis hilja.", "Ta loeb ajalehte.", "Homme sajab jälle vihma.",
        "Muuseum on täna suletud.", "Me sõidame Tallinna.",
        "Ta sündis 3. oktoobril 1950. Ta suri 2000. aastal.",
        "Ta ütles: „Ma tulen homme.“ Siis ta lahkus.",
        "Firmas on u. 300 töötajat. See on tuntud.",
        "Vt lk. 12 jm. See on selge.",
        "Dr. Tamm tuli. Prof. Kask samuti.",
        "Mis toimub? Mitte midagi! Kõik on hästi.",
        "Ta elab Pärnu mnt. 12. Naaber on hr. Saar.",
    ],
    "finnish": [
        "Juna saapui myöhässä.", "Hän lukee lehteä.", "Huomenna sataa taas.",
        "Museo on tänään suljettu.", "Menemme Helsinkiin.",
        "Hän syntyi 3. lokakuuta 1950. Hän kuoli vuonna 2000.",
        "Hän sanoi: ”Tulen huomenna.” Sitten hän lähti.",
        "Yrityksessä on n. 300 työntekijää. Se on tunnettu.",
        "Ks. s. 12 lisää. Se on selvää.",
        "Kustaa III oli kuningas. Hän hallitsi kauan.",
        "Tri Virtanen tuli. Prof. Korhonen myös.",
        "Mitä tapahtuu? Ei mitään! Kaikki hyvin.",
    ],
    "greek": [
        "Το τρένο έφτασε αργά.", "Διαβάζει την εφημερίδα.", "Αύριο θα βρέξει ξανά.",
        "Το μουσείο είναι κλειστό σήμερα.", "Πάμε στην Αθήνα.",
        "Γεννήθηκε στις 3 Οκτ. 1950. Πέθανε το 2000.",
        "Είπε: «Θα έρθω αύριο.» Μετά έφυγε.",
        "Η εταιρεία έχει περ. 300 υπαλλήλους. Είναι γνωστή.",
        "Βλ. σελ. 12 για περισσότερα. Είναι σαφές.",
        "Ο κ. Παπαδόπουλος ήρθε. Η κ. Νικολάου επίσης.",
        "Τι συμβαίνει; Τίποτα! Όλα καλά.",
        "ΣΊΣΥΦΟΣ. Ο μύθος.",
    ],
    "italian": [
        "Il treno è arrivato in ritardo.", "Lei legge il giornale.", "Domani pioverà ancora.",
        "Il museo oggi è chiuso.", "Andiamo a Roma.",
        "Il sig. Rossi è arrivato. La sig.ra Bianchi anche.",
        "È arrivato 3º in classifica. Era una sorpresa.",
        "Disse: «Verrò domani.» Poi se ne andò.",
        "L'azienda ha ca. 300 dipendenti. È famosa.",
        "Vedi pag. 12 per i dettagli. È chiaro.",
        "Il dott. Verdi riceve oggi. Lo studio è in via Roma 12.",
        "Che succede? Niente! Va tutto bene.",
    ],
    "norwegian": [
        "Toget kom for sent.", "Hun leser avisen.", "I morgen regner det igjen.",
        "Museet er stengt i dag.", "Vi reiser til Oslo.",
        "Han ble født 3. oktober 1950. Han døde i 2000.",
        "Han sa: «Jeg kommer i morgen.» Så gikk han.",
        "Firmaet har ca. 300 ansatte. Det er kjent.",
        "Se s. 12 for mer. Det er klart.",
        "Haakon VII var konge. Han regjerte lenge.",
        "Dr. Hansen kom. Hun ventet bl.a. lenge.",
        "Hva skjer? Ingenting! Alt er bra.",
    ],
    "polish": [
        "Pociąg przyjechał późno.", "Ona czyta gazetę.", "Jutro znowu będzie padać.",
        "Muzeum jest dziś zamknięte.", "Jedziemy do Warszawy.",
        "Urodził się 3 paźdz. 1950 r. Zmarł w 2000 r.",
        "Powiedział: „Przyjdę jutro”. Potem wyszedł.",
        "Firma ma ok. 300 pracowników. Jest znana.",
        "Zob. s. 12 i nast. To jasne.",
        "Jan III Sobieski był królem. Panował długo.",
        "Prof. Nowak przyszedł. Dr Kowalski też.",
        "Co się dzieje? Nic! Wszystko dobrze.",
    ],
    "slovene": [
        "Vlak je prišel pozno.", "Ona bere časopis.", "Jutri bo spet deževalo.",
        "Muzej je danes zaprt.", "Gremo v Ljubljano.",
        "Rodil se je 3. oktobra 1950. Umrl je leta 2000.",
        "Rekel je: »Jutri pridem.« Potem je odšel.",
        "Podjetje ima pribl. 300 zaposlenih. Je znano.",
        "Glej str. 12 za več. To je jasno.",
        "Dr. Novak je prišel. Prof. Horvat tudi.",
        "Kaj se dogaja? Nič! Vse je v redu.",
        "Živi na Slovenski c. 12. Sosed je g. Kralj.",
    ],
    "swedish": [
        "Tåget kom sent.", "Hon läser tidningen.", "I morgon regnar det igen.",
        "Museet är stängt i dag.", "Vi åker till Stockholm.",
        "Han föddes den 3 okt. 1950. Han dog år 2000.",
        "Han sa: ”Jag kommer i morgon.” Sedan gick han.",
        "Företaget har ca. 300 anställda. Det är känt.",
        "Se s. 12 för mer. Det är tydligt.",
        "Gustav II Adolf var kung. Han regerade länge.",
        "Dr. Andersson kom. Hon väntade bl.a. länge.",
        "Vad händer? Ingenting! Allt är bra.",
    ],
    "turkish": [
        "Tren geç geldi.", "Gazete okuyor.", "Yarın yine yağmur yağacak.",
        "Müze bugün kapalı.", "Ankara'ya gidiyoruz.",
        "3. sınıfta okuyor. Kardeşi 5. sınıfta.",
        "Dedi ki: “Yarın geleceğim.” Sonra gitti.",
        "Şirketin yak. 300 çalışanı var. Tanınmış bir şirket.",
        "Bkz. s. 12. Açık.",
        "Dr. Yılmaz geldi. Prof. Demir de geldi.",
        "Ne oluyor? Hiçbir şey! Her şey yolunda.",
        "İstanbul. Ankara.",
    ],
}

DEGENERATE = ["", "   ", ".", "...", "?!", "\n\n"]

TREEBANK = {"german": "de", "french": "fr", "spanish": "es", "portuguese": "pt", "dutch": "nl"}


def treebank_texts(code, n_texts):
    """Consecutive `# text =` lines of the held-out sample, joined 1 or 2 at a time."""
    path = os.path.join(ROOT, "tests", "data", "ud", code, "heldout.conllu")
    sents = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("# text = "):
                sents.append(line[len("# text = "):].rstrip("\n"))
    out, i, k = [], 0, 0
    while len(out) < n_texts and i < len(sents):
        size = 1 + k % 2
        out.append(" ".join(sents[i:i + size]))
        i += size
        k += 1
    if len(out) < n_texts:
        raise SystemExit("%s: only %d treebank texts" % (path, len(out)))
    return out


def abbreviation_texts(language, params, written, n_texts):
    rng = random.Random("punkt-" + language)
    abbrevs = sorted(params["AbbrevTypes"])
    rng.shuffle(abbrevs)
    plain = written[:5]
    out = []
    for k, abbr in enumerate(abbrevs[: (n_texts + 1) // 2]):
        a = plain[k % 5].rstrip(".")
        b = plain[(k + 1) % 5]
        c = plain[(k + 2) % 5]
        out.append("%s %s. %s %s" % (a, abbr, b, c))
        out.append("%s %s. %s %s" % (a, abbr, b[0].lower() + b[1:], c))
    return out[:n_texts]


def main():
    header = ("generated by tests/data/punkt/make_language_golden.py with NLTK %s and "
              "data/punkt/<language>.json; do not edit" % nltk.__version__)
    os.makedirs(os.path.join(HERE, "languages"), exist_ok=True)
    for language, written in sorted(WRITTEN.items()):
        path = os.path.join(ROOT, "data", "punkt", language + ".json")
        tok = make_tokenizer(path)
        with open(path, encoding="utf-8") as f:
            params = json.load(f)
        texts = list(written) + DEGENERATE
        if language in TREEBANK:
            texts += abbreviation_texts(language, params, written, 20)
            texts += treebank_texts(TREEBANK[language], 100 - len(texts) + 20)
        else:
            texts += abbreviation_texts(language, params, written, 12)
        cases = []
        for text in texts:
            spans = list(tok.span_tokenize(text))
            assert [text[a:b] for a, b in spans] == tok.tokenize(text)
            cases.append({"text": text, "sentences": tok.tokenize(text)})
        with open(os.path.join(HERE, "languages", language + ".json"), "w", encoding="utf-8") as f:
            json.dump({"generated": header, "language": language, "cases": cases}, f,
                      ensure_ascii=False, indent=1)
            f.write("\n")
        print("%s: %d cases" % (language, len(cases)), file=sys.stderr)


if __name__ == "__main__":
    main()

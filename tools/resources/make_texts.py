#!/usr/bin/env python3
"""Writes the built-in text resources of the program into App/Resources.

Each string resource holds the 24 texts of one language; language.txt holds
the typefaces for two platforms and each language's own name.  The values
below are the texts between the quotes of each entry line, exactly as they
stand in the resource, escapes included (the Japanese entry 21 holds a
backslash and an n, which the loader turns into a line break).

File layout, byte for byte: the UTF-8 byte-order mark on its own line, a "#"
comment line, the first section, then for each later section and for the
closing ":EOF" another "#" line and the header; every line ends with CR LF.

Usage: make_texts.py [--check] [output folder]   (default: App/Resources of this repo)
With --check nothing is written; the exit status tells whether the files in
the folder hold exactly what this script would write.
"""

import os
import sys

BOM = b"\xef\xbb\xbf"
EOL = b"\r\n"

# Entries 0-2 are the same in every language: nothing, the product family
# name and the model name.
STRINGS = {
    # language 0, "en"
    "english": [
        "",  # 0
        "VRQ",  # 1
        "VRQ-4700PZW",  # 2
        "Updater Program",  # 3
        "OK",  # 4
        "Start",  # 5
        "Cancel",  # 6
        "Close",  # 7
        "Language Selections",  # 8
        "Please select a language.",  # 9
        "There is an error in the update file.",  # 10
        "Your %s is not connected.",  # 11
        "Updates the version of your %s firmware.",  # 12
        "Current Version: Ver. %d.%02d",  # 13
        "Update Version: Ver. %d.%02d",  # 14
        "Updating your %s firmware.",  # 15
        "Please wait for a few moments until the update process is complete.",  # 16
        "The update of your version of the %s firmware is now complete.",  # 17
        "An error has occurred.",  # 18
        "It was not possible to update the program.",  # 19
        "Your %s is not recognized.",  # 20
        "1. Connect the USB-A terminal on your %s and your computer using a USB cable.",  # 21
        "2. Restart this program.",  # 22
        "Connect the USB-A terminal on your %s and your computer using a USB cable.",  # 23
    ],
    # language 1, "fr"
    "french": [
        "",  # 0
        "VRQ",  # 1
        "VRQ-4700PZW",  # 2
        "Programme de mise à jour",  # 3
        "OK",  # 4
        "Démarrer",  # 5
        "Annuler",  # 6
        "Fermer",  # 7
        "Sélection de langue",  # 8
        "Veuillez sélectionner une langue.",  # 9
        "Il y a une erreur dans le fichier de mise à jour.",  # 10
        "Votre %s n'est pas connecté.",  # 11
        "Met à jour la version du microprogramme de %s.",  # 12
        "Version actuelle: Ver. %d.%02d",  # 13
        "Version de mise à jour: Ver. %d.%02d",  # 14
        "Mise à jour du microprogramme de %s.",  # 15
        "Veuillez patienter un instant jusqu'à ce que le processus de mise à jour se termine.",  # 16
        "La mise à jour du microprogramme de %s est maintenant terminée.",  # 17
        "Une erreur s'est produite.",  # 18
        "La mise à jour du programme s'est révélé impossible.",  # 19
        "Votre %s n'est pas reconnu.",  # 20
        "1. Connectez la prise USB-A de votre %s et votre ordinateur à l'aide d'un câble USB.",  # 21
        "2. Redémarrez ce programme.",  # 22
        "Connectez la prise USB-A de votre %s et votre ordinateur à l'aide d'un câble USB.",  # 23
    ],
    # language 2, "de"
    "german": [
        "",  # 0
        "VRQ",  # 1
        "VRQ-4700PZW",  # 2
        "Aktualisierungsprogramm",  # 3
        "OK",  # 4
        "Start",  # 5
        "Abbrechen",  # 6
        "Schließen",  # 7
        "Sprachenwahl",  # 8
        "Bitte wählen Sie eine Sprache.",  # 9
        "Es gibt einen Fehler in der Aktualisierungsdatei.",  # 10
        "Ihr %s ist nicht angeschlossen.",  # 11
        "Aktualisiert die Version Ihrer %s Firmware.",  # 12
        "Gegenwärtige Version: Ver. %d.%02d",  # 13
        "Aktualisierte Version: Ver. %d.%02d",  # 14
        "Ihre %s-Firmware wird aktualisiert.",  # 15
        "Bitte warten Sie, bis die Aktualisierung abgeschlossen ist.",  # 16
        "Die Aktualisierung der Version Ihrer %s Firmware ist jetzt abgeschlossen.",  # 17
        "Ein Fehler ist aufgetreten.",  # 18
        "Das Programm kann nicht aktualisiert werden.",  # 19
        "Ihr %s wird nicht erkannt.",  # 20
        "1. Verbinden Sie den USB-A-Anschluss von %s über ein USB-Kabel mit Ihrem Computer.",  # 21
        "2. Starten Sie dieses Programm neu.",  # 22
        "Verbinden Sie den USB-A-Anschluss von %s über ein USB-Kabel mit Ihrem Computer.",  # 23
    ],
    # language 3, "es"
    "spanish": [
        "",  # 0
        "VRQ",  # 1
        "VRQ-4700PZW",  # 2
        "Programa actualizador",  # 3
        "Aceptar",  # 4
        "Iniciar",  # 5
        "Cancelar",  # 6
        "Cerrar",  # 7
        "Selección de idiomas",  # 8
        "Seleccione un idioma.",  # 9
        "Se ha producido un error en el archivo de actualización.",  # 10
        "Su %s no está conectado.",  # 11
        "Actualiza la versión del firmware del %s.",  # 12
        "Versión actual: Ver. %d.%02d",  # 13
        "Versión de actualización: Ver. %d.%02d",  # 14
        "Actualizando el firmware de su %s.",  # 15
        "Espere unos segundos hasta que el proceso de actualización haya finalizado.",  # 16
        "La actualización de la versión del firmware del %s ha finalizado.",  # 17
        "Se ha producido un error.",  # 18
        "No ha sido posible actualizar el programa.",  # 19
        "No se reconoce su %s.",  # 20
        "1. Conecte el terminal USB-A de su %s y su ordenador mediante un cable USB.",  # 21
        "2. Reinicie este programa.",  # 22
        "Conecte el terminal USB-A de su %s y su ordenador mediante un cable USB.",  # 23
    ],
    # language 4, "it"
    "italian": [
        "",  # 0
        "VRQ",  # 1
        "VRQ-4700PZW",  # 2
        "Programma di aggiornamento",  # 3
        "OK",  # 4
        "Start",  # 5
        "Annulla",  # 6
        "Chiudi",  # 7
        "Scelta della lingua",  # 8
        "Scegli una lingua.",  # 9
        "Si è verificato un errore nel file di aggiornamento.",  # 10
        "Il %s non è collegato.",  # 11
        "Aggiorna la versione del firmware del %s.",  # 12
        "Versione attualmente installata: %d.%02d",  # 13
        "Versione aggiornata: %d.%02d",  # 14
        "Aggiornamento del firmware del %s in corso.",  # 15
        "Si prega di attendere alcuni istanti sino a quando il processo di aggiornamento si completa.",  # 16
        "L'aggiornamento del %s è stato completato.",  # 17
        "Si è verificato un errore.",  # 18
        "Non è stato possibile aggiornare il programma.",  # 19
        "Il controller %s non è stato riconosciuto.",  # 20
        "1. Collegare il terminale USB-A tra l’unità %s e il computer utilizzando un cavo USB.",  # 21
        "2. Riavviare questo programma.",  # 22
        "Collegare il terminale USB-A tra l’unità %s e il computer utilizzando un cavo USB.",  # 23
    ],
    # language 5, "nl"
    "dutch": [
        "",  # 0
        "VRQ",  # 1
        "VRQ-4700PZW",  # 2
        "Updateprogramma",  # 3
        "Akkoord",  # 4
        "Beginnen",  # 5
        "Annuleren",  # 6
        "Sluiten",  # 7
        "Taalkeuze",  # 8
        "Kies een taal a.u.b.",  # 9
        "Er is een fout in het updatebestand.",  # 10
        "Uw %s is niet aangesloten",  # 11
        "Werkt uw %s firmware bij.",  # 12
        "Huidige versie: Ver. %d.%02d",  # 13
        "Versie na de update: Ver. %d.%02d",  # 14
        "De firmware van uw %swordt bijgewerkt.",  # 15
        "Wacht even tot het updateproces voltooid is.",  # 16
        "Het bijwerken van de firmware van uw %s is nu gereed.",  # 17
        "Er is en fout opgetreden.",  # 18
        "Het was niet mogelijk het programma te updaten.",  # 19
        "Uw %s wordt niet herkend.",  # 20
        "1. Sluit de USB-A-aansluiting op uw %s met behulp van een USB-kabel aan op uw computer.",  # 21
        "2. Start dit programma opnieuw.",  # 22
        "Sluit de USB-A-aansluiting op uw %s met behulp van een USB-kabel aan op uw computer.",  # 23
    ],
    # language 6, "ru"
    "russian": [
        "",  # 0
        "VRQ",  # 1
        "VRQ-4700PZW",  # 2
        "Программа обновления",  # 3
        "ОК",  # 4
        "Запустить",  # 5
        "Отменить",  # 6
        "Закрыть",  # 7
        "Выбор языка",  # 8
        "Пожалуйста, выберите язык.",  # 9
        "Ошибка в файле обновления.",  # 10
        "Устройство %s не подсоединено.",  # 11
        "Обновляет версию Вашего встроенного программного обеспечения %s.",  # 12
        "Настоящая версия: Версия %d.%02d",  # 13
        "Обновленная версия: Версия %d.%02d",  # 14
        "Обновление Вашего встроенного программного обеспечения %s.",  # 15
        "Пожалуйста, немного подождите завершения процесса обновления. ",  # 16 (ends with a space)
        "Обновление версии Вашего встроенного программного обеспечения %s завершено.",  # 17
        "Произошла ошибка.",  # 18
        "Было невозможно обновить программу.",  # 19
        "Ваше устройство %s не распознано.",  # 20
        "1. Подключите терминал USB-A на своем устройстве %s и компьютере с помощью USB-кабеля.",  # 21
        "2. Перезапустите программу.",  # 22
        "Подключите терминал USB-A на своем устройстве %s и компьютере с помощью USB-кабеля.",  # 23
    ],
    # language 7, "pt"
    "portuguese": [
        "",  # 0
        "VRQ",  # 1
        "VRQ-4700PZW",  # 2
        "Programa de Atualização",  # 3
        "OK",  # 4
        "Iniciar",  # 5
        "Cancelar",  # 6
        "Fechar",  # 7
        "Seleção do Idioma",  # 8
        "Seleccione um idioma.",  # 9
        "Houve um erro no arquivo de atualização.",  # 10
        "Seu %s não está conectado.",  # 11
        "Atualizar a versão do firmware do %s.",  # 12
        "Versão actual: Ver. %d.%02d",  # 13
        "Actualizar versão: Ver. %d.%02d",  # 14
        "Atualizando o firmware do seu% s.",  # 15
        "A executar a actualização. Aguarde até a actualização estar concluída.",  # 16
        "A versão foi actualizada.",  # 17
        "Houve um erro.",  # 18
        "Não é possível atualizar o programa.",  # 19
        "O %s não é reconhecido.",  # 20
        "1. Ligue o terminal USB-A do %s e o computador utilizando um cabo USB.",  # 21
        "2. Reinicie este programa.",  # 22
        "Ligue o terminal USB-A do %s e o computador utilizando um cabo USB.",  # 23
    ],
    # language 8, "zh-Hans"
    "simplified_chinese": [
        "",  # 0
        "VRQ",  # 1
        "VRQ-4700PZW",  # 2
        "升级程序",  # 3
        "确定",  # 4
        "开始",  # 5
        "取消",  # 6
        "关闭",  # 7
        "语言选择",  # 8
        "请选择一种语言。",  # 9
        "更新文件出错。",  # 10
        "没有连接%s。",  # 11
        "升级您的%s固件版本。",  # 12
        "当前版本：Ver. %d.%02d",  # 13
        "升级版本：Ver. %d.%02d",  # 14
        "升级您的%s固件。",  # 15
        "请稍候，等待更新过程完成。",  # 16
        "现在已完成%s固件的版本升级。",  # 17
        "出现错误。",  # 18
        "无法更新程序。",  # 19
        "无法识别%s。",  # 20
        "1. 使用USB电缆连接%s上的USB-A端子和计算机。",  # 21
        "2. 重新启动此程序。",  # 22
        "使用USB电缆连接%s上的USB-A端子和计算机。",  # 23
    ],
    # language 9, "zh-Hant"
    "traditional_chinese": [
        "",  # 0
        "VRQ",  # 1
        "VRQ-4700PZW",  # 2
        "更新程式",  # 3
        "確定",  # 4
        "開始",  # 5
        "取消",  # 6
        "關閉",  # 7
        "語言選擇",  # 8
        "請選擇語言。",  # 9
        "檔案更新時出現錯誤。",  # 10
        "未連接 %s。",  # 11
        "更新%s韌體的版本。",  # 12
        "目前版本： %d.%02d版",  # 13
        "更新版本： %d.%02d版",  # 14
        "更新%s韌體。",  # 15
        "請等待片刻，直到更新程序完成。",  # 16
        "現已完成%s韌體的版本更新作業。",  # 17
        "發生錯誤。",  # 18
        "不能更新程式。",  # 19
        "未辨識出您的%s。",  # 20
        "1. 使用USB線將電腦與%s的USB-A端子連接。",  # 21
        "2. 重新啟動本程式。",  # 22
        "使用USB線將電腦與%s的USB-A端子連接。",  # 23
    ],
    # language 10, "ko"
    "korean": [
        "",  # 0
        "VRQ",  # 1
        "VRQ-4700PZW",  # 2
        "업데이터 프로그램",  # 3
        "OK",  # 4
        "시작",  # 5
        "취소",  # 6
        "닫기",  # 7
        "언어",  # 8
        "언어를 선택하십시오",  # 9
        "업데이트 파일에 오류가 있습니다.",  # 10
        "%s가 연결되어 있지 않습니다.",  # 11
        "%s의 펌웨어 버전을 업데이트 합니다.",  # 12
        "현재 버전: Ver. %d.%02d",  # 13
        "업데이트 버전 : Ver. %d.%02d",  # 14
        "%s의 펌웨어 업데이트 하기",  # 15
        "업데이트가 끝나기까지 잠시만 기다리십시오.",  # 16
        "버전 업데이트 되었습니다.",  # 17
        "오류가 발생했습니다.",  # 18
        "프로그램을 업데이트 하지 못했습니다.",  # 19
        "%s가 인식되지 않습니다.",  # 20
        "1. 컴퓨터와 %s의 USB-A 단자를 USB 케이블로 접속합니다.",  # 21
        "2. 이 프로그램을 다시 시작합니다.",  # 22
        "컴퓨터와 %s의 USB-A 단자를 USB 케이블로 접속합니다.",  # 23
    ],
    # language 11, "ja"
    "japanese": [
        "",  # 0
        "VRQ",  # 1
        "VRQ-4700PZW",  # 2
        "アップデートプログラム",  # 3
        "OK",  # 4
        "開始",  # 5
        "キャンセル",  # 6
        "終了",  # 7
        "言語の選択",  # 8
        "ご使用になる言語を選択してください。",  # 9
        "更新ファイルにエラーがあります。",  # 10
        "%sは接続されていません。",  # 11
        "%sファームウェアのバージョンアップを行います。",  # 12
        "現在のバージョン\u3000：\u3000Ver%d.%02d",  # 13
        "更新バージョン\u3000：\u3000Ver%d.%02d",  # 14
        "%sファームウェアのアップデートを実行中です。",  # 15
        "アップデートが完了するまでしばらくお待ちください。",  # 16
        "%sファームウェアのアップデートが完了しました。",  # 17
        "エラーが発生しました。",  # 18
        "アップデートは行われませんでした。",  # 19
        "%sが認識されていません。",  # 20
        "1. コンピュータと%sのUSB-A端子を\\nUSBケーブルで接続してください。",  # 21
        "2. アップデートプログラムを再起動してください。",  # 22
        "コンピュータと%sのUSB-A端子をUSBケーブルで接続してください。",  # 23
    ],
}

LANGUAGE_ORDER = [
    "english", "french", "german", "spanish", "italian", "dutch", "russian",
    "portuguese", "simplified_chinese", "traditional_chinese", "korean", "japanese",
]

FONT_WIN = [
    "Arial", "Arial", "Arial", "Arial", "Arial", "Arial", "Arial", "Arial",
    "Microsoft YaHei", "Microsoft YaHei", "Malgun Gothic", "MS UI Gothic",
]

FONT_MAC = [
    "Arial", "Arial", "Arial", "Arial", "Arial", "Arial", "Helvetica Neue", "Arial",
    "Heiti SC", "Heiti TC", "AppleGothic Regular", "Hiragino Maru Gothic Pro W4",
]

LANG = [
    "English", "Fran\u00e7ais", "Deutsch", "Espa\u00f1ol", "Italiano", "Nederlands",
    "\u0420\u0443\u0441\u0441\u043a\u0438\u0439", "Portugu\u00eas",
    "\u7b80\u4f53\u4e2d\u6587", "\u7e41\u9ad4\u4e2d\u6587",
    "\ud55c\uad6d\uc5b4", "\u65e5\u672c\u8a9e",
]


def line(text):
    return text.encode("utf-8") + EOL


def resource(sections):
    """sections: list of (header, [values])."""
    out = BOM + EOL + line("#")
    for number, (header, values) in enumerate(sections):
        if number > 0:
            out += line("#")
        out += line(":" + header)
        for value in values:
            if '"' in value.replace('\\"', ""):
                raise ValueError("unescaped quote in %r" % value)
            out += line('"' + value + '"')
    out += line("#") + line(":EOF")
    return out


def check():
    assert list(STRINGS) == LANGUAGE_ORDER
    first = STRINGS["english"][:3]
    for name, values in STRINGS.items():
        assert len(values) == 24, name
        assert values[:3] == first, name
    for table in (FONT_WIN, FONT_MAC, LANG):
        assert len(table) == 12


def main():
    args = sys.argv[1:]
    check_only = "--check" in args
    args = [a for a in args if a != "--check"]
    here = os.path.dirname(os.path.abspath(__file__))
    folder = args[0] if args else os.path.join(here, "..", "..", "App", "Resources")
    check()
    files = {name + ".txt": resource([("STR", values)]) for name, values in STRINGS.items()}
    files["language.txt"] = resource([("FONT_WIN", FONT_WIN), ("FONT_MAC", FONT_MAC), ("LANG", LANG)])

    if check_only:
        stale = []
        for name, data in files.items():
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    if f.read() != data:
                        stale.append(name)
            except OSError:
                stale.append(name)
        for name in stale:
            print("differs: " + name)
        return 1 if stale else 0

    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        print("%-24s %5d bytes" % (name, len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

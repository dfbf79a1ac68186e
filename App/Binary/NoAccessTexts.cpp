/*
 * Keeps one "no access" sentence per language in a fixed array and hands out the one for a
 * language index. An index outside the array falls back to the first entry, so callers always get
 * a usable string and never an out-of-range read.
 */
#include "NoAccessTexts.h"

namespace noaccess
{
    namespace
    {
        // The order of entries is the language list's order, so a language index picks its own
        // sentence. Each entry keeps the "{device}" and "{group}" markers word for word, because
        // the header gives them as the spots for the device name and the access group. The array
        // size is numTexts, so a thirteenth entry would not compile, while a missing one would be
        // left null.
        const char* const texts[numTexts] = {
            // en
            "The {device} is connected, but this user may not open it. Reconnect it after installing, or join the group \"{group}\" for remote sessions (then log in again).",
            // fr
            "Le {device} est connecté, mais cet utilisateur n'a pas le droit de l'ouvrir. Reconnectez-le après l'installation ou, pour une session à distance, rejoignez le groupe « {group} » (puis reconnectez-vous).",
            // de
            "Der {device} ist angeschlossen, aber dieser Benutzer darf ihn nicht öffnen. Nach der Installation neu anschließen oder für entfernte Sitzungen der Gruppe „{group}“ beitreten (danach neu anmelden).",
            // es
            "El {device} está conectado, pero este usuario no puede abrirlo. Vuelva a conectarlo tras la instalación o, para sesiones remotas, únase al grupo «{group}» (y vuelva a iniciar sesión).",
            // it
            "Il {device} è collegato, ma questo utente non può aprirlo. Ricollegarlo dopo l'installazione oppure, per le sessioni remote, entrare nel gruppo «{group}» (poi accedere di nuovo).",
            // nl
            "De {device} is aangesloten, maar deze gebruiker mag hem niet openen. Sluit hem na de installatie opnieuw aan, of word voor sessies op afstand lid van de groep ‘{group}’ (en meld opnieuw aan).",
            // ru
            "{device} подключён, но у этого пользователя нет доступа к нему. Переподключите его после установки или для удалённых сеансов вступите в группу «{group}» (затем войдите заново).",
            // pt
            "O {device} está ligado, mas este utilizador não tem permissão para o abrir. Volte a ligá-lo após a instalação ou, para sessões remotas, junte-se ao grupo «{group}» (e inicie sessão de novo).",
            // zh-Hans
            "{device} 已连接，但此用户无权打开它。请在安装后重新连接，或在远程会话中加入“{group}”组（然后重新登录）。",
            // zh-Hant
            "{device} 已連接，但此使用者無權開啟它。請在安裝後重新連接，或在遠端工作階段中加入「{group}」群組（然後重新登入）。",
            // ko
            "{device}이(가) 연결되어 있지만 이 사용자는 열 수 없습니다. 설치 후 다시 연결하거나, 원격 세션에서는 '{group}' 그룹에 가입한 뒤 다시 로그인하십시오.",
            // ja
            "{device} は接続されていますが、このユーザーには開く権限がありません。インストール後に接続し直すか、リモートセッションでは「{group}」グループに参加して再ログインしてください。",
        };
    }

    const char* text (int language)
    {
        // Both bounds are checked before indexing. For example, text (3) gives the Spanish entry,
        // while text (-1) and text (12) both give texts[0], the English one.
        return language >= 0 && language < numTexts ? texts[language] : texts[0];
    }
}

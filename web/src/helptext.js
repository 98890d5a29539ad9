// The built-in guide of the help dialog: sections in es/en/pt, each shown only when its
// condition holds for this agent and this role, and API examples filtered by capability.

const admin = (c) => c.role !== 'viewer';

// [id, condition, [title es, en, pt], [text es, en, pt]]
export const SECTIONS = [
  ['start', () => true, ['Primeros pasos', 'Getting started', 'Primeiros passos'], [
    'sigwarden vigila streams MPEG-TS en vivo (UDP, multicast, RTP, SRT, HLS) y muestra su salud aquí, actualizada en vivo. Cada stream tiene un estado: RECIBIENDO, DEGRADADO, DETENIDO, SIN DATOS, CAÍDO o CONECTANDO.',
    'sigwarden watches live MPEG-TS streams (UDP, multicast, RTP, SRT, HLS) and shows their health here, updated live. Each stream has a state: RECEIVING, DEGRADED, STALLED, NO DATA, DOWN or CONNECTING.',
    'O sigwarden monitora streams MPEG-TS ao vivo (UDP, multicast, RTP, SRT, HLS) e mostra sua saúde aqui, atualizada ao vivo. Cada stream tem um estado: RECEBENDO, DEGRADADO, PARADO, SEM DADOS, FORA DO AR ou CONECTANDO.',
  ]],
  ['add', admin, ['Agregar streams', 'Adding streams', 'Adicionar streams'], [
    'Escribí la URL en la barra superior (srt://:9000, udp://@239.1.1.1:5000, https://…/index.m3u8), un nombre opcional y "Agregar". El agente responde con el error si la URL no sirve.',
    'Type the URL in the top bar (srt://:9000, udp://@239.1.1.1:5000, https://…/index.m3u8), an optional name and "Add". The agent answers with the error when the URL is not usable.',
    'Digite a URL na barra superior (srt://:9000, udp://@239.1.1.1:5000, https://…/index.m3u8), um nome opcional e "Adicionar". O agente responde com o erro se a URL não servir.',
  ]],
  ['bulk', admin, ['Importar y exportar', 'Import and export', 'Importar e exportar'], [
    '"Importar" acepta un JSON (lista o {"streams": [...]}) o una URL por línea con "| nombre" opcional; "Reemplazar" quita los que no estén. "Exportar" descarga streams.json.',
    '"Import" takes JSON (a list or {"streams": [...]}) or one URL per line with an optional "| name"; "Replace" removes those not listed. "Export" downloads streams.json.',
    '"Importar" aceita um JSON (lista ou {"streams": [...]}) ou uma URL por linha com "| nome" opcional; "Substituir" remove os que não estão. "Exportar" baixa streams.json.',
  ]],
  ['read', () => true, ['Leer el estado', 'Reading the state', 'Lendo o estado'], [
    'Los chips de arriba cuentan los streams por estado; un clic filtra la lista. El punto de color de cada stream y de cada grupo muestra lo peor que está pasando.',
    'The chips at the top count the streams per state; a click filters the list. The coloured dot of each stream and group shows the worst that is happening.',
    'Os chips no topo contam os streams por estado; um clique filtra a lista. O ponto colorido de cada stream e grupo mostra o pior que está acontecendo.',
  ]],
  ['detail', () => true, ['El detalle', 'The detail', 'O detalhe'], [
    'Al elegir un stream se ven su URL, su estado con la explicación, el SLA de 24 h, los gráficos de bitrate y pérdidas (en vivo o del historial), y los paneles de transporte, TS, TR 101 290, PIDs, programa, SCTE-35 e incidentes.',
    'Picking a stream shows its URL, its state with the explanation, the 24-hour SLA, the bitrate and loss charts (live or from history), and the transport, TS, TR 101 290, PID, program, SCTE-35 and incident panels.',
    'Ao escolher um stream aparecem sua URL, seu estado com a explicação, o SLA de 24 h, os gráficos de bitrate e perdas (ao vivo ou do histórico) e os painéis de transporte, TS, TR 101 290, PIDs, programa, SCTE-35 e incidentes.',
  ]],
  ['grid', () => true, ['Mosaico', 'Mosaic', 'Mosaico'], [
    'El mosaico muestra una miniatura por stream, ordenada por estado o por alta, con o sin grupos y de 1 a 12 columnas. Un clic abre el stream.',
    'The mosaic shows one tile per stream, sorted by state or by addition, with or without groups and with 1 to 12 columns. A click opens the stream.',
    'O mosaico mostra um bloco por stream, ordenado por estado ou por inclusão, com ou sem grupos e de 1 a 12 colunas. Um clique abre o stream.',
  ]],
  ['groups', admin, ['Grupos', 'Groups', 'Grupos'], [
    'Con "+" en la barra lateral elegís varios streams y les asignás un grupo. Los grupos se suben, bajan o disuelven desde su título.',
    'With "+" in the side bar you pick several streams and give them a group. Groups are moved up, down or dissolved from their heading.',
    'Com "+" na barra lateral você seleciona vários streams e define um grupo. Os grupos sobem, descem ou são desfeitos pelo título.',
  ]],
  ['manage', admin, ['Administrar', 'Managing', 'Administrar'], [
    'El lápiz cambia el nombre; "Pausar" deja de monitorear sin borrar. Solo la dirección de un stream pausado puede cambiar. El modo selección pausa, reanuda o borra varios a la vez.',
    'The pencil renames; "Pause" stops monitoring without deleting. Only a paused stream’s address can change. Selection mode pauses, resumes or deletes several at once.',
    'O lápis renomeia; "Pausar" para o monitoramento sem apagar. Só o endereço de um stream pausado pode mudar. O modo seleção pausa, retoma ou apaga vários de uma vez.',
  ]],
  ['live', (c) => c.live, ['Ver en vivo', 'Watching live', 'Assistir ao vivo'], [
    '"Ver en vivo" abre el reproductor del agente en un diálogo (Escape lo cierra). No está disponible con video cifrado.',
    '"Watch live" opens the agent’s player in a dialog (Escape closes it). It is not available for scrambled video.',
    '"Assistir ao vivo" abre o player do agente em um diálogo (Escape fecha). Não está disponível com vídeo criptografado.',
  ]],
  ['audio', (c) => c.audio && admin(c), ['Audio', 'Audio', 'Áudio'], [
    'La medición de audio detecta silencio, canales mudos y loudness fuera del objetivo; se activa por stream o en la selección.',
    'Audio measurement detects silence, muted channels and loudness off target; it is switched per stream or for the selection.',
    'A medição de áudio detecta silêncio, canais mudos e loudness fora do alvo; é ativada por stream ou na seleção.',
  ]],
  ['relay', (c) => c.relay && admin(c), ['Relay', 'Relay', 'Relay'], [
    'El relay reemite el mismo TS por UDP o SRT hacia otro destino; se configura en el panel del stream.',
    'The relay re-emits the same TS over UDP or SRT to another destination; it is set in the stream’s panel.',
    'O relay reenvia o mesmo TS por UDP ou SRT para outro destino; é configurado no painel do stream.',
  ]],
  ['thresholds', admin, ['Umbrales', 'Thresholds', 'Limiares'], [
    'Los umbrales (jitter de PCR, errores CC por segundo, bitrate mínimo, retransmisión SRT, ratio HLS) deciden cuándo un stream pasa a DEGRADADO. 0 desactiva el control.',
    'Thresholds (PCR jitter, CC errors per second, minimum bitrate, SRT retransmission, HLS ratio) decide when a stream turns DEGRADED. 0 disables the check.',
    'Os limiares (jitter de PCR, erros CC por segundo, bitrate mínimo, retransmissão SRT, razão HLS) decidem quando um stream fica DEGRADADO. 0 desativa o controle.',
  ]],
  ['versus', () => true, ['Comparar', 'Comparison', 'Comparação'], [
    'Con dos o más streams, "Comparar" mide el retardo entre dos copias del mismo contenido (por ejemplo dos caminos de un canal) alineando sus PTS.',
    'With two or more streams, "Compare" measures the delay between two copies of the same content (for example two paths of one channel) by aligning their PTS.',
    'Com dois ou mais streams, "Comparar" mede o atraso entre duas cópias do mesmo conteúdo (por exemplo dois caminhos de um canal) alinhando seus PTS.',
  ]],
  ['problems', (c) => c.problems, ['Problemas', 'Problems', 'Problemas'], [
    'La vista de problemas junta todo lo que está mal ahora por causa probable, con explicación y recomendación. Una causa nueva de igual o menor gravedad tiene que durar 8 s para reemplazar a la mostrada.',
    'The problems view gathers everything that is wrong now by probable cause, with an explanation and a recommendation. A new cause of equal or lower severity must last 8 s to replace the shown one.',
    'A visão de problemas reúne tudo o que está errado agora por causa provável, com explicação e recomendação. Uma causa nova de gravidade igual ou menor precisa durar 8 s para substituir a mostrada.',
  ]],
  ['events', (c) => c.events, ['Historial e incidentes', 'History and incidents', 'Histórico e incidentes'], [
    'El agente guarda eventos, incidentes y métricas: los botones 1h…30d, "personalizado" y anterior/siguiente navegan el historial; el panel de incidentes muestra la última semana y el SLA de 24 h.',
    'The agent stores events, incidents and metrics: the 1h…30d buttons, "custom" and older/newer navigate the history; the incidents panel shows the last week and the 24-hour SLA.',
    'O agente guarda eventos, incidentes e métricas: os botões 1h…30d, "personalizado" e anterior/seguinte navegam o histórico; o painel de incidentes mostra a última semana e o SLA de 24 h.',
  ]],
  ['settings', (c) => admin(c) && c.snmp, ['Ajustes', 'Settings', 'Configurações'], [
    '⚙ abre los traps SNMP, el acceso de consulta, la clave de administrador y el paquete de diagnóstico.',
    '⚙ opens SNMP traps, viewer access, the admin password and the diagnostics bundle.',
    '⚙ abre os traps SNMP, o acesso de consulta, a senha de administrador e o pacote de diagnóstico.',
  ]],
  ['support', (c) => c.role === 'super' && c.auth, ['Soporte', 'Support', 'Suporte'], [
    '★ abre la vista de soporte: la cadencia de miniaturas y el registro de auditoría.',
    '★ opens the support view: the thumbnail cadence and the audit log.',
    '★ abre a visão de suporte: a cadência de miniaturas e o registro de auditoria.',
  ]],
  ['integrations', () => true, ['Integraciones', 'Integrations', 'Integrações'], [
    'El agente puede exponer métricas Prometheus (-metrics), enviar traps SNMP y reportar a un hub central (-hub).',
    'The agent can expose Prometheus metrics (-metrics), send SNMP traps and report to a central hub (-hub).',
    'O agente pode expor métricas Prometheus (-metrics), enviar traps SNMP e reportar a um hub central (-hub).',
  ]],
  ['api', () => true, ['API', 'API', 'API'], [
    'Todo lo que hace esta página se puede automatizar con la API JSON del agente:',
    'Everything this page does can be scripted with the agent’s JSON API:',
    'Tudo o que esta página faz pode ser automatizado com a API JSON do agente:',
  ]],
  ['faq', () => true, ['Preguntas frecuentes', 'FAQ', 'Perguntas frequentes'], [
    '¿SIN DATOS con el emisor andando? Revisá el puerto, el firewall y la interfaz multicast. ¿Errores CC sin pérdidas de red? Suele ser el multiplexor. ¿El SLA tiene asterisco? El monitoreo no cubrió las 24 h.',
    'NO DATA while the sender runs? Check the port, the firewall and the multicast interface. CC errors without network loss? Usually the multiplexer. An asterisk on the SLA? Monitoring did not cover the whole 24 h.',
    'SEM DADOS com o emissor funcionando? Verifique a porta, o firewall e a interface multicast. Erros CC sem perda de rede? Normalmente é o multiplexador. O SLA tem asterisco? O monitoramento não cobriu as 24 h.',
  ]],
];

// API examples: [condition, line].
const API = [
  [() => true, 'GET /api/config'],
  [() => true, 'GET /events'],
  [admin, 'POST /api/streams {"url": "srt://:9000", "name": "…"}'],
  [() => true, 'GET /api/streams'],
  [(c) => c.history, 'GET /api/history?id=URL&from=MS&to=MS'],
  [(c) => c.events, 'GET /api/incidents?since=168h'],
  [(c) => c.events, 'GET /api/uptime?since=24h'],
  [() => true, 'GET /api/versus?a=URL&b=URL'],
  [() => true, 'GET /api/scte35?source=URL'],
  [(c) => c.thumbs, 'GET /api/thumb?id=URL'],
  [(c) => c.live, 'GET /api/live?id=URL'],
  [(c) => c.captures, 'GET /api/captures'],
  [(c) => c.relay, 'GET /api/relay'],
  [(c) => c.self, 'GET /api/self'],
  [(c) => c.diag && c.role !== 'viewer', 'GET /api/diag'],
];

const COL = { es: 0, en: 1, pt: 2 };

// The sections shown for these capabilities, in the language, narrowed by a search text.
export function helpSections(caps, lang, query = '') {
  const c = caps || {};
  const i = COL[lang] ?? 1;
  const q = query.trim().toLowerCase();
  const out = [];
  for (const [id, cond, title, text] of SECTIONS) {
    if (!cond(c)) continue;
    const s = { id, title: title[i], text: text[i], api: id === 'api' ? API.filter(([k]) => k(c)).map(([, l]) => l) : null };
    const hay = [s.title, s.text, ...(s.api || [])].join(' ').toLowerCase();
    if (q && !hay.includes(q)) continue;
    out.push(s);
  }
  return out;
}

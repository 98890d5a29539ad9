// The dashboard's texts: the dictionary lookup for the chosen language and the translation of
// the agent's own (Spanish) detail messages.
import { DICT } from './dict.js';
import { translate } from './lang.js';

export const tr = (lang, id, vars) => translate(DICT, lang, id, vars);

// Known detail messages of the agent, as patterns with their English and Portuguese forms.
// Unknown messages are shown as they come.
const DETAILS = [
  [/^sin datos hace (.+)$/, 'no data for $1', 'sem dados há $1'],
  [/^conectado, sin datos recibidos$/, 'connected, no data received', 'conectado, nenhum dado recebido'],
  [
    /^sin sincronismo TS: los datos recibidos no son transport stream$/,
    'no TS sync: the received data is not a transport stream',
    'sem sincronismo TS: os dados recebidos não são transport stream',
  ],
  [/^errores de continuidad\/TEI recientes$/, 'recent continuity/TEI errors', 'erros de continuidade/TEI recentes'],
  [/^jitter de PCR alto \((.+) ms\)$/, 'high PCR jitter ($1 ms)', 'jitter de PCR alto ($1 ms)'],
  [/^bitrate bajo \((.+) < (.+) Mbps\)$/, 'low bitrate ($1 < $2 Mbps)', 'bitrate baixo ($1 < $2 Mbps)'],
  [/^retransmisión SRT (.+)% \(> (.+)%\)$/, 'SRT retransmission $1% (> $2%)', 'retransmissão SRT $1% (> $2%)'],
  [
    /^retransmisión SRT (.+)% con TS intacto: enlace al límite$/,
    'SRT retransmission $1% with intact TS: link at its limit',
    'retransmissão SRT $1% com TS intacto: enlace no limite',
  ],
  [/^HLS lento \(ratio (.+) > (.+)\)$/, 'slow HLS (ratio $1 > $2)', 'HLS lento (ratio $1 > $2)'],
  [
    /^recepción SRT con pérdida no recuperada \(el emisor no responde los NAK\)$/,
    'SRT reception with unrecovered loss (the sender does not answer NAKs)',
    'recepção SRT com perda não recuperada (o emissor não responde aos NAK)',
  ],
  [/^esperando la PMT$/, 'waiting for the PMT', 'aguardando a PMT'],
  [/^conectando por srt a (.+?): (.+)$/, 'connecting over srt to $1: $2', 'conectando por srt a $1: $2'],
];

export function translateDetail(lang, text) {
  if (!text || lang === 'es') return text || '';
  const col = lang === 'pt' ? 2 : 1;
  for (const row of DETAILS) if (row[0].test(text)) return text.replace(row[0], row[col]);
  return text;
}

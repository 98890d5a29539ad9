// Texts of the login page: id → [Spanish, English, Portuguese].
export const LOGIN_DICT = {
  sub: ['Monitor de salud de streams en vivo', 'Live stream health monitor', 'Monitor de saúde de streams ao vivo'],
  u: ['Usuario', 'Username', 'Usuário'],
  p: ['Contraseña', 'Password', 'Senha'],
  b: ['Ingresar', 'Sign in', 'Entrar'],
  bad: ['credenciales incorrectas', 'invalid credentials', 'credenciais incorretas'],
  err: ['error de conexión', 'connection error', 'erro de conexão'],
  slow: [
    'demasiados intentos: esperá {s} s y reintentá',
    'too many attempts: wait {s} s and try again',
    'tentativas demais: aguarde {s} s e tente de novo',
  ],
};

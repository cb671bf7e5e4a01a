// English for the pages' texts, keyed by their Chinese text.
export default {
  文件快传: 'File Express',
  主导航: 'Main navigation',
  取件: 'Retrieve',
  寄件: 'Send',
  管理: 'Admin',
  免责声明: 'Disclaimer',
  配色: 'Colour scheme',
  跟随系统: 'System',
  浅色: 'Light',
  深色: 'Dark',
  知道了: 'Got it',
} as Record<string, string>
